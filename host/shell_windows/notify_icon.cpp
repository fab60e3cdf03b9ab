/*
 * Keeps the notification-area icon and turns its mouse messages and menu picks into calls of the
 * TrayHandler. The owner window receives the icon's messages and passes them to on_event(), which
 * reports clicks and opens the menu on a right click. view_ holds the last state shown; the
 * tooltip, the greyed menu items and a repeated add() are all drawn from it.
 */
#include "shell_windows/notify_icon.h"

#include <shellapi.h>

#include <cwchar>

#include "platform/win32/text.h"
#include "shell_windows/desktop_window.h"

namespace corvane {
namespace {

// The shell knows the icon by owner window and this id together, so adding, changing and deleting
// must use the same pair.
constexpr UINT kIconId = 1;

NOTIFYICONDATAW icon_data(HWND owner) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = owner;
    data.uID = kIconId;
    return data;
}

}  // namespace

// Ids start at 1 because TrackPopupMenu returns 0 when nothing was picked: the first item gets 1,
// an unknown name 0.
UINT tray_command_id(std::string_view item) {
    for (std::size_t i = 0; i < kTrayMenu.size(); ++i) {
        if (kTrayMenu[i].id == item)
            return static_cast<UINT>(i + 1);
    }
    return 0;
}

std::string_view tray_item_for(UINT command_id) {
    if (command_id == 0 || command_id > kTrayMenu.size())
        return {};
    return kTrayMenu[command_id - 1].id;
}

NotifyIcon::NotifyIcon(HWND owner, HICON icon, TrayHandler& handler)
    : owner_(owner),
      icon_(icon),
      handler_(handler),
      view_(tray_view(ConnectionPhase::Disconnected)) {
    // Set before add(), which reads the tooltip from view_.
    view_.tooltip = kTrayTooltip;
    add();
}

NotifyIcon::~NotifyIcon() {
    // The owner window should still exist here; Program declares window_ before tray_, so the icon
    // is destroyed first.
    NOTIFYICONDATAW data = icon_data(owner_);
    Shell_NotifyIconW(NIM_DELETE, &data);
}

void NotifyIcon::add() {
    NOTIFYICONDATAW data = icon_data(owner_);
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kTrayCallbackMessage;
    data.hIcon = icon_;
    // Copies at most one character less than the array holds; the zeroed struct supplies the
    // terminator, so a long tooltip is cut.
    std::wcsncpy(data.szTip, to_wide(view_.tooltip).c_str(), std::size(data.szTip) - 1);
    // An icon that is still there (Explorer did not go after all) is updated instead.
    if (!Shell_NotifyIconW(NIM_ADD, &data))
        Shell_NotifyIconW(NIM_MODIFY, &data);
}

void NotifyIcon::show_state(const TrayView& view) {
    // Stored even if the shell has no icon to change just now: the next add() and the next menu
    // use it.
    view_ = view;
    NOTIFYICONDATAW data = icon_data(owner_);
    data.uFlags = NIF_TIP;
    std::wcsncpy(data.szTip, to_wide(view_.tooltip).c_str(), std::size(data.szTip) - 1);
    Shell_NotifyIconW(NIM_MODIFY, &data);
}

void NotifyIcon::on_event(LPARAM event) {
    // Windows reports a double click as press, release, double click, release, so the handler also
    // gets LeftPress and LeftRelease around Double.
    switch (LOWORD(event)) {
        case WM_LBUTTONUP:
            handler_.on_icon_click(TrayClick::LeftRelease);
            break;
        case WM_LBUTTONDOWN:
            handler_.on_icon_click(TrayClick::LeftPress);
            break;
        case WM_LBUTTONDBLCLK:
            handler_.on_icon_click(TrayClick::Double);
            break;
        case WM_MBUTTONUP:
            handler_.on_icon_click(TrayClick::Middle);
            break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
            handler_.on_icon_click(TrayClick::Right);
            open_menu();
            break;
        default:
            break;
    }
}

void NotifyIcon::open_menu() {
    HMENU menu = CreatePopupMenu();
    if (!menu)
        return;
    for (const TrayMenuItem& item : kTrayMenu) {
        bool enabled = true;
        if (item.id == "connect")
            enabled = view_.connect_enabled;
        else if (item.id == "disconnect")
            enabled = view_.disconnect_enabled;
        AppendMenuW(menu, MF_STRING | (enabled ? MF_ENABLED : MF_GRAYED), tray_command_id(item.id),
                    to_wide(item.label).c_str());
    }
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(owner_);
    // Blocks in a message loop of its own until the menu closes. With these flags the pick is
    // returned here and no WM_COMMAND is sent to the owner.
    const UINT picked = static_cast<UINT>(TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, owner_, nullptr));
    // The usual companion of SetForegroundWindow for tray menus: it makes the owner's queue turn
    // over, so that the next menu does not vanish at once.
    PostMessageW(owner_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (const std::string_view item = tray_item_for(picked); !item.empty())
        handler_.on_menu_item(item);
}

}  // namespace corvane
