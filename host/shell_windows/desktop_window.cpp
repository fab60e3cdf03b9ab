/*
 * Makes the program's main window and turns the messages it receives into calls of the hooks.
 * create() registers the class and makes the window; WM_NCCREATE ties the HWND to the object
 * through GWLP_USERDATA, and from then on procedure() passes messages on to handle(). post() sends
 * work through the same queue as a heap-allocated function, which procedure() runs and frees. The
 * text and button panel is made on demand and laid out again when the size or the scale changes.
 */
#include "shell_windows/desktop_window.h"

#include "platform/win32/text.h"

namespace corvane {
namespace {

constexpr wchar_t kWindowClass[] = L"CorvaneMainWindow";
constexpr wchar_t kTitle[] = L"Corvane Beta v1.0.0";
constexpr int kWidth = 480;
constexpr int kHeight = 720;
// Must differ from kTrayCallbackMessage (WM_APP + 1), as both reach the same procedure. Its lParam
// is a pointer that the receiver has to free.
constexpr UINT kRunMessage = WM_APP + 2;
constexpr int kDownloadButtonId = 101;
// A frame, a title bar and the minimize button; no resizing border and so no maximizing.
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;

// Logical pixels are counted at 96 dpi; MulDiv rounds to the nearest. At 144 dpi, 480 becomes 480
// * 144 / 96 = 720.
int scaled(int logical, UINT dpi) {
    return MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

}  // namespace

DesktopWindow::DesktopWindow(HINSTANCE instance, DesktopWindowHooks hooks)
    : instance_(instance), hooks_(std::move(hooks)) {}

Result<std::unique_ptr<DesktopWindow>> DesktopWindow::create(HINSTANCE instance, HICON icon,
                                                             DesktopWindowHooks hooks) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &DesktopWindow::procedure;
    window_class.hInstance = instance;
    window_class.hIcon = icon;
    window_class.hIconSm = icon;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A system colour is passed as its index plus one, so that index 0 is not taken for "no
    // brush".
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = kWindowClass;
    // The class stays registered for the process, so a second create() finds it there and goes on
    // with it.
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return fail(last_error_text());

    std::unique_ptr<DesktopWindow> window(new DesktopWindow(instance, std::move(hooks)));
    window->taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // The object goes along as the creation parameter; WM_NCCREATE picks it up before this call
    // returns, so window_ is already set when fit_to_dpi() needs it.
    HWND made = CreateWindowExW(0, kWindowClass, kTitle, kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                                kWidth, kHeight, nullptr, nullptr, instance, window.get());
    if (!made)
        return fail(last_error_text());
    // The scale is known only once the window is on a monitor; the size given at creation is
    // provisional.
    window->fit_to_dpi(GetDpiForWindow(made));
    return window;
}

DesktopWindow::~DesktopWindow() {
    if (window_) {
        // Unhooks the object first: the messages DestroyWindow sends then go to DefWindowProcW,
        // and no hook runs during the teardown.
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
    // After DestroyWindow, which takes the panel's controls with it, so none of them still uses
    // the font.
    if (panel_font_)
        DeleteObject(panel_font_);
    // Work posted after the window went is never run: its messages went with it, and so would
    // the functions they carry. Nothing is left to free: DestroyWindow drops the queue's
    // messages for the window, which is why post() checks the window first.
}

void DesktopWindow::post(std::function<void()> work) {
    auto* carried = new std::function<void()>(std::move(work));
    // A posted message owns the function; if posting fails, nobody will receive it and it is freed
    // here.
    if (!PostMessageW(window_, kRunMessage, 0, reinterpret_cast<LPARAM>(carried)))
        delete carried;
}

void DesktopWindow::fit_to_dpi(UINT dpi) {
    // 480 x 720 is the client area; the call below widens the rectangle by the caption and borders
    // at this dpi, which can make left and top negative. Hence the size is taken as differences.
    RECT frame{0, 0, scaled(kWidth, dpi), scaled(kHeight, dpi)};
    AdjustWindowRectExForDpi(&frame, kStyle, FALSE, 0, dpi);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    // Centred in the work area of the monitor the window is on (the primary one at first).
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& area = monitor.rcWork;
    // A work area from 0 to 1920 and a frame 500 wide give x = (1920 - 500) / 2 = 710. Adding
    // area.left keeps this right on a monitor that does not start at 0.
    const int x = area.left + (area.right - area.left - width) / 2;
    const int y = area.top + (area.bottom - area.top - height) / 2;
    SetWindowPos(window_, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

void DesktopWindow::show_missing_runtime(const std::wstring& text, const std::wstring& button) {
    // The controls are made once, with no size, and later calls only change their texts;
    // lay_out_panel() places them either way.
    if (!panel_text_) {
        panel_text_ = CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER,
                                      0, 0, 0, 0, window_, nullptr, instance_, nullptr);
        panel_button_ = CreateWindowExW(
            0, L"BUTTON", button.c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0,
            0, 0, 0, window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kDownloadButtonId)),
            instance_, nullptr);
    } else {
        SetWindowTextW(panel_text_, text.c_str());
        SetWindowTextW(panel_button_, button.c_str());
    }
    lay_out_panel();
}

// WM_SIZE also comes while there is no panel, hence the early return. In a 480 x 720 client area
// at 96 dpi the text is 416 wide at (32, 300), and the 200 wide button sits at (140, 372), 12
// below the text's end.
void DesktopWindow::lay_out_panel() {
    if (!panel_text_)
        return;
    const UINT dpi = GetDpiForWindow(window_);
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    // The message font is fetched for the current dpi on each layout; the object owns one font at
    // a time. If the query fails, the controls keep the font they have.
    if (SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) {
        if (panel_font_)
            DeleteObject(panel_font_);
        panel_font_ = CreateFontIndirectW(&metrics.lfMessageFont);
        SendMessageW(panel_text_, WM_SETFONT, reinterpret_cast<WPARAM>(panel_font_), TRUE);
        SendMessageW(panel_button_, WM_SETFONT, reinterpret_cast<WPARAM>(panel_font_), TRUE);
    }
    RECT client{};
    GetClientRect(window_, &client);
    const int margin = scaled(32, dpi);
    const int width = client.right - 2 * margin;
    const int top = client.bottom / 2 - scaled(60, dpi);
    MoveWindow(panel_text_, margin, top, width, scaled(60, dpi), TRUE);
    const int button_width = scaled(200, dpi);
    MoveWindow(panel_button_, (client.right - button_width) / 2, top + scaled(72, dpi),
               button_width, scaled(32, dpi), TRUE);
}

LRESULT CALLBACK DesktopWindow::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // The first message to carry the creation parameter. Setting window_ here lets handle() use it
    // for messages sent before CreateWindowExW returns; earlier ones find no object and get the
    // default treatment.
    if (message == WM_NCCREATE) {
        auto* self =
            static_cast<DesktopWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        self->window_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<DesktopWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == kRunMessage) {
        // Takes ownership before the checks, so the function is freed even when it is not run.
        std::unique_ptr<std::function<void()>> work(
            reinterpret_cast<std::function<void()>*>(lparam));
        if (self && work && *work)
            (*work)();
        return 0;
    }
    if (!self)
        return DefWindowProcW(window, message, wparam, lparam);
    return self->handle(message, wparam, lparam);
}

LRESULT DesktopWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    // The number is assigned at run time, so it cannot be a case label. It is 0 if registering
    // failed, and 0 is also WM_NULL, which NotifyIcon::open_menu() posts to this window; without
    // the first test that would count as a restart of the taskbar.
    if (taskbar_created_ != 0 && message == taskbar_created_) {
        hooks_.taskbar_created();
        return 0;
    }
    switch (message) {
        case WM_SYSCOMMAND:
            // The user's close comes this way; a bare WM_CLOSE is another program's request.
            if ((wparam & 0xFFF0) == SC_CLOSE) {
                hooks_.close_requested();
                return 0;
            }
            return DefWindowProcW(window_, message, wparam, lparam);
        case WM_CLOSE:
            hooks_.quit_asked();
            return 0;
        case WM_SHOWWINDOW:
            hooks_.shown(wparam != FALSE);
            return DefWindowProcW(window_, message, wparam, lparam);
        case WM_QUERYENDSESSION:
            // The session may end: nothing here objects. The engine stops at WM_ENDSESSION.
            return TRUE;
        case WM_ENDSESSION:
            // wParam is FALSE when the session's end was called off; the program then runs on.
            if (wparam)
                hooks_.session_ending();
            return 0;
        case WM_SIZE:
            hooks_.resized();
            lay_out_panel();
            return 0;
        case WM_DPICHANGED: {
            // Windows suggests a rectangle that suits the new scale and keeps the window in place
            // under the pointer; fit_to_dpi() would centre it again.
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            // SetWindowPos leads to a layout through WM_SIZE only if the size changes; this call
            // brings in the new scale and font in any case.
            lay_out_panel();
            return 0;
        }
        case WM_COMMAND:
            // The button is known by its id alone, so no menu command may use 101. Otherwise
            // lParam tells the two apart: it is 0 for a menu and the control's handle for a
            // control.
            if (LOWORD(wparam) == kDownloadButtonId) {
                if (HIWORD(wparam) == BN_CLICKED)
                    hooks_.runtime_download();
            } else if (lparam == 0) {
                hooks_.menu_command(LOWORD(wparam));
            }
            return 0;
        case WM_TIMER:
            hooks_.timer(wparam);
            return 0;
        case kTrayCallbackMessage:
            hooks_.tray_event(lparam);
            return 0;
        default:
            return DefWindowProcW(window_, message, wparam, lparam);
    }
}

}  // namespace corvane
