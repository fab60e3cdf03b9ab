#pragma once
// What the tray menu, the tray icon and the main window's close button do, apart from any
// toolkit: the desktop shell implements ShellWindow and forwards its events here.

#include <array>
#include <string>
#include <string_view>

#include "core/connection/connection.h"
#include "core/desktop/app_state.h"
#include "core/desktop/traffic_text.h"

namespace corvane {

struct TrayMenuItem {
    std::string_view id;
    std::string_view label;
};

// In menu order; no separators.
inline constexpr std::array<TrayMenuItem, 4> kTrayMenu = {{{"show", "Открыть"},
                                                           {"connect", "Подключить"},
                                                           {"disconnect", "Отключить"},
                                                           {"quit", "Выход"}}};

inline constexpr const char* kTrayTooltip = "Corvane";
inline constexpr const char* kBlockedUntilConnected = "Интернет заблокирован до подключения";

// How the tray shows the connection: a tooltip naming the state, the icon with a status mark
// while connected, and only the menu items that can act now.
struct TrayView {
    std::string tooltip;
    bool connected_icon = false;
    bool connect_enabled = true;
    bool disconnect_enabled = false;

    bool operator==(const TrayView&) const = default;
};

// `reachable`: whether traffic gets through the running engine (ConnectionState::reachable).
TrayView tray_view(ConnectionPhase phase, bool reachable = true);
// The same, with the reason in the tooltip when there is one (an engine being restarted after a
// change of network is "connecting" that the user did not ask for), and the block outside the
// tunnel while the tunnel is not up.
TrayView tray_view(const ConnectionState& state);
// The tooltip with the speed under the state, while the figures are read (the window shown and
// the connection up); the state's alone otherwise.
std::string tray_tooltip(const TrayView& view, const std::optional<TrafficFigures>& figures);
inline constexpr const char* kTrayConnectEvent = "tray-connect";
// No longer sent: the tray stops the connection itself. Kept for pages that listen for it.
inline constexpr const char* kTrayDisconnectEvent = "tray-disconnect";
inline constexpr const char* kMissingAppIcon = "missing app icon";

// The window and application requests the logic makes. Failures of window requests are the
// shell's to swallow: none of them stops the next.
class ShellWindow {
  public:
    virtual ~ShellWindow() = default;
    virtual void show() = 0;
    virtual void unminimize() = 0;
    virtual void focus() = 0;
    virtual void hide() = 0;
    virtual void minimize() = 0;
    // Whether the desktop shows tray icons: without one a hidden window could not come back.
    virtual bool tray_available() const = 0;
    // Sends a host event with a null payload to the page.
    virtual void broadcast(std::string_view event) = 0;
    virtual void exit_application(int status) = 0;
};

enum class TrayClick { LeftRelease, LeftPress, Right, Middle, Double };

enum class CloseAction { Close, Hide, Minimize };

// What the tray icon tells of the user's picks and clicks.
class TrayHandler {
  public:
    virtual ~TrayHandler() = default;
    virtual void on_menu_item(std::string_view id) = 0;
    virtual void on_icon_click(TrayClick click) = 0;
};

class TrayLogic final : public TrayHandler {
  public:
    TrayLogic(ShellWindow& window, Connection& connection, AppState& state);

    void on_menu_item(std::string_view id) override;
    void on_icon_click(TrayClick click) override;
    void show_main_window();
    // Decides what a close request on the main window does.
    CloseAction on_close_requested();
    // Every exit, whatever its cause, ends the engine first, once; the exit goes ahead
    // regardless, and an engine that outlives the stop stays recorded for the next start.
    void on_exit_requested();

  private:
    ShellWindow& window_;
    Connection& connection_;
    AppState& state_;
};

}  // namespace corvane
