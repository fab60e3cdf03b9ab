#pragma once
// The program's one window: "Corvane Beta v1.0.0", 480 x 720 logical pixels at the monitor's
// scale, not resizable, centred; the page's host, and the receiver of the tray's and the
// session's messages. Work from other threads reaches the window's thread through it.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace corvane {

inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;

struct DesktopWindowHooks {
    // The user's close (the close button, Alt+F4, the taskbar's "Close window"): what it does
    // is decided outside.
    std::function<void()> close_requested;
    // A WM_CLOSE from outside the window's own frame (another program asking it to end).
    std::function<void()> quit_asked;
    // The window was shown (true) or hidden (false).
    std::function<void(bool visible)> shown;
    // Windows is ending the session: the program must finish before this returns.
    std::function<void()> session_ending;
    std::function<void()> resized;
    // A message of the notification-area icon (its lParam: the mouse message).
    std::function<void(LPARAM event)> tray_event;
    // Explorer started again: the notification-area icon must be added again.
    std::function<void()> taskbar_created;
    // The missing-runtime panel's button.
    std::function<void()> runtime_download;
    // A command that is no control's: a tray menu item's id (see notify_icon.h).
    std::function<void(UINT command)> menu_command;
    // A timer of the window's (SetTimer on handle()) went off.
    std::function<void(UINT_PTR id)> timer;
};

class DesktopWindow final {
  public:
    // The window, not shown yet.
    static Result<std::unique_ptr<DesktopWindow>> create(HINSTANCE instance, HICON icon,
                                                         DesktopWindowHooks hooks);
    ~DesktopWindow();
    DesktopWindow(const DesktopWindow&) = delete;
    DesktopWindow& operator=(const DesktopWindow&) = delete;

    HWND handle() const { return window_; }
    // Runs `work` on the window's thread; callable from any thread. Dropped once the window is
    // gone.
    void post(std::function<void()> work);
    // The plain panel in place of the page: the text and a button.
    void show_missing_runtime(const std::wstring& text, const std::wstring& button);

  private:
    DesktopWindow(HINSTANCE instance, DesktopWindowHooks hooks);
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
    void fit_to_dpi(UINT dpi);
    void lay_out_panel();

    HINSTANCE instance_;
    DesktopWindowHooks hooks_;
    HWND window_ = nullptr;
    HWND panel_text_ = nullptr;
    HWND panel_button_ = nullptr;
    HFONT panel_font_ = nullptr;
    UINT taskbar_created_ = 0;
};

}  // namespace corvane
