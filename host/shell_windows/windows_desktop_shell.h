/*
 * Declares the one object that owns the window, tray icon, instance channel, loader, environment
 * and view, and ties them together with callbacks that capture `this`. It therefore has to outlive
 * them and stay at one address. The page's parts come and go during a run, while the window lasts
 * from attach to the destructor.
 */
#pragma once
// The Win32 half of a desktop run (core/desktop/desktop_shell.h): the window, the tray icon, one
// instance per user, the page on WebView2, the message loop. It decides nothing; the run
// sequence does.

#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/desktop/desktop_shell.h"
#include "core/desktop/page_bridge.h"
#include "shell_windows/com_handler.h"
#include "shell_windows/desktop_window.h"
#include "shell_windows/instance_channel.h"
#include "shell_windows/notify_icon.h"
#include "shell_windows/web_page_view.h"
#include "shell_windows/webview2_loader.h"

namespace corvane {

class WindowsDesktopShell final : public DesktopShell {
  public:
    explicit WindowsDesktopShell(HINSTANCE instance);
    ~WindowsDesktopShell() override;

    void attach(DesktopEvents& events) override;
    std::filesystem::path program_file() const override;
    Result<bool> claim_instance(const InstanceClaim& claim) override;
    Result<void> answer_later_launches() override;
    void hook_quit() override;
    bool tray_available() const override { return true; }
    void show_tray() override;
    void show_tray_state(const TrayView& view) override;
    Result<void> make_page(const PageSetup& setup) override;
    void load_page(const nlohmann::json& first_screen) override;
    void drop_page() override;
    bool drops_page_in_this_run() const override { return true; }
    void show() override;
    void unminimize() override;
    void focus() override;
    void hide() override;
    void minimize() override;
    bool window_visible() const override;
    void broadcast(std::string_view event, std::string_view payload_json) override;
    void post(std::function<void()> task) override;
    void start_timer(std::chrono::milliseconds delay) override;
    void stop_timer() override;
    int run_loop() override;
    void exit_application(int status) override;

  private:
    DesktopWindowHooks window_hooks();
    PageBridgeShell bridge_shell();
    void start_environment();
    void make_view();
    void show_missing_runtime();
    void page_listens(const std::string& event);

    HINSTANCE instance_;
    HICON icon_ = nullptr;
    // Not owned: set by attach, and it must live for as long as callbacks can arrive.
    DesktopEvents* events_ = nullptr;
    std::unique_ptr<DesktopWindow> window_;
    std::unique_ptr<NotifyIcon> tray_;
    std::unique_ptr<InstanceChannel> channel_;
    bool quit_hooked_ = false;
    // Set by whichever comes first, the loop's end or the session's end, so that the run's end is
    // told once.
    bool run_ended_ = false;

    // Taken from the first make_page and kept for later pages; what it refers to, such as the URL
    // opener, must live as long.
    std::optional<PageSetup> setup_;
    std::unique_ptr<PageBridge> bridge_;
    std::optional<WebView2Loader> loader_;
    ComRef<ICoreWebView2Environment> environment_;
    // True from the request until its answer, or until the request fails at once.
    bool creating_environment_ = false;
    bool runtime_missing_ = false;
    // Declared after environment_, whose pointer it is given, so that it is destroyed before it.
    std::unique_ptr<WebPageView> view_;
    // What the next document starts with: the first screen until a document has taken it.
    std::optional<std::string> document_script_;
    // True from the making of a view until its first message.
    bool first_document_ = false;
    std::set<std::string, std::less<>> listening_;
};

}  // namespace corvane
