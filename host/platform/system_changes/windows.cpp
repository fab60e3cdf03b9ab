// Windows: sleep and resume from WM_POWERBROADCAST, network changes from the route notifications.
// WM_POWERBROADCAST is sent to top-level windows only, so a hidden one of our own, never shown,
// listens on a thread with its own message loop; the program's toolkit is not involved.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winsock2.h>
#include <ws2ipdef.h>
// After <windows.h> and the socket headers, which they build on:
#include <iphlpapi.h>
#include <netioapi.h>

#include <future>
#include <thread>

#include "platform/platform.h"
#include "platform/system_changes/system_changes.h"
#include "platform/win32/text.h"

namespace corvane {
namespace {

class WindowPowerEvents final : public PowerEvents {
  public:
    ~WindowPowerEvents() override {
        if (!thread_.joinable())
            return;
        PostMessageW(window_, WM_CLOSE, 0, 0);
        thread_.join();
    }

    Result<void> start(SystemChangeListener listener) override {
        if (thread_.joinable())
            return {};
        listener_ = std::move(listener);
        std::promise<Result<void>> created;
        std::future<Result<void>> answer = created.get_future();
        thread_ = std::thread([this, &created] { run(created); });
        Result<void> result = answer.get();
        if (!result.ok())
            thread_.join();
        return result;
    }

  private:
    void run(std::promise<Result<void>>& created) {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        window_class.lpfnWndProc = &WindowPowerEvents::procedure;
        window_class.hInstance = instance;
        window_class.lpszClassName = kPowerWindowClass;
        // A class left registered by an earlier listener of this process is as good as a new one.
        if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            created.set_value(fail(last_error_text()));
            return;
        }
        // Top-level (no parent), never shown: only then does the system broadcast reach it.
        window_ = CreateWindowExW(0, kPowerWindowClass, L"Corvane", WS_OVERLAPPED, 0, 0, 0, 0,
                                  nullptr, nullptr, instance, this);
        if (window_ == nullptr) {
            created.set_value(fail(last_error_text()));
            return;
        }
        created.set_value({});
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<WindowPowerEvents*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
            case WM_POWERBROADCAST:
                if (self != nullptr && wparam == PBT_APMSUSPEND)
                    self->listener_(SystemChange::Suspending);
                // The automatic resume comes on every wake; the one for a present user
                // (PBT_APMRESUMESUSPEND) follows it and would say the same again.
                else if (self != nullptr && wparam == PBT_APMRESUMEAUTOMATIC)
                    self->listener_(SystemChange::Resumed);
                return TRUE;
            case WM_CLOSE:
                DestroyWindow(window);
                return 0;
            case WM_DESTROY:
                PostQuitMessage(0);
                return 0;
            default:
                return DefWindowProcW(window, message, wparam, lparam);
        }
    }

    SystemChangeListener listener_;
    HWND window_ = nullptr;
    std::thread thread_;
};

// Whether the interface is a tunnel, such as the engine's own: its routes are no change of
// network.
bool is_tunnel_interface(const NET_LUID& luid) {
    MIB_IF_ROW2 row{};
    row.InterfaceLuid = luid;
    if (GetIfEntry2(&row) != NO_ERROR)
        return false;
    return row.Type == IF_TYPE_PROP_VIRTUAL || row.TunnelType != TUNNEL_TYPE_NONE;
}

// A default route added or removed is a network coming or going; other route changes are not
// reported.
class RouteNetworkChanges final : public NetworkChanges {
  public:
    ~RouteNetworkChanges() override {
        // Returns once no callback runs any more.
        if (handle_ != nullptr)
            CancelMibChangeNotify2(handle_);
    }

    Result<void> start(SystemChangeListener listener) override {
        if (handle_ != nullptr)
            return {};
        listener_ = std::move(listener);
        const DWORD status =
            NotifyRouteChange2(AF_UNSPEC, &RouteNetworkChanges::on_change, this, FALSE, &handle_);
        if (status != NO_ERROR) {
            handle_ = nullptr;
            return fail(system_error_text(status));
        }
        return {};
    }

  private:
    static void WINAPI on_change(void* self, MIB_IPFORWARD_ROW2* row, MIB_NOTIFICATION_TYPE type) {
        if (row == nullptr || type == MibInitialNotification)
            return;
        if (row->DestinationPrefix.PrefixLength != 0 || is_tunnel_interface(row->InterfaceLuid))
            return;
        static_cast<RouteNetworkChanges*>(self)->listener_(SystemChange::NetworkChanged);
    }

    SystemChangeListener listener_;
    HANDLE handle_ = nullptr;
};

}  // namespace

std::unique_ptr<PowerEvents> make_power_events() {
    return std::make_unique<WindowPowerEvents>();
}

std::unique_ptr<NetworkChanges> make_network_changes() {
    return std::make_unique<RouteNetworkChanges>();
}

}  // namespace corvane
