#pragma once
// The notification-area icon and its menu (Shell_NotifyIconW): picks and clicks go to the tray
// logic, the connection's state shows in the tooltip and in which items can act.

#include <windows.h>

#include "core/desktop/tray_logic.h"

namespace corvane {

class NotifyIcon final {
  public:
    // Its messages come to `owner` as kTrayCallbackMessage, handed back through on_event().
    NotifyIcon(HWND owner, HICON icon, TrayHandler& handler);
    ~NotifyIcon();
    NotifyIcon(const NotifyIcon&) = delete;
    NotifyIcon& operator=(const NotifyIcon&) = delete;

    // Adds the icon: at start, and again when Explorer has started anew (TaskbarCreated).
    void add();
    void show_state(const TrayView& view);
    // A mouse message over the icon.
    void on_event(LPARAM event);

  private:
    void open_menu();

    HWND owner_;
    HICON icon_;
    TrayHandler& handler_;
    TrayView view_;
};

// The menu item's command id for a tray item (1-based, in menu order), and back; 0 for none.
UINT tray_command_id(std::string_view item);
std::string_view tray_item_for(UINT command_id);

}  // namespace corvane
