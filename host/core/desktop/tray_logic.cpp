#include "core/desktop/tray_logic.h"

namespace corvane {

TrayView tray_view(ConnectionPhase phase, bool reachable) {
    switch (phase) {
        case ConnectionPhase::Connected:
            if (!reachable)
                return {"Corvane — Подключено, нет связи", true, false, true};
            return {"Corvane — Подключено", true, false, true};
        case ConnectionPhase::Connecting:
            return {"Corvane — Подключение...", false, false, true};
        case ConnectionPhase::Disconnecting:
            return {"Corvane — Отключение...", false, false, true};
        case ConnectionPhase::Disconnected:
            break;
    }
    return {"Corvane — Отключено", false, true, false};
}

TrayView tray_view(const ConnectionState& state) {
    TrayView view = tray_view(state.phase, state.reachable);
    if (state.reason)
        view.tooltip = std::string(kTrayTooltip) + " — " + *state.reason;
    else if (state.blocking && state.phase != ConnectionPhase::Connected)
        view.tooltip = std::string(kTrayTooltip) + " — " + kBlockedUntilConnected;
    return view;
}

std::string tray_tooltip(const TrayView& view, const std::optional<TrafficFigures>& figures) {
    if (!figures || !view.connected_icon)
        return view.tooltip;
    return view.tooltip + "\n" + speed_line(*figures);
}

TrayLogic::TrayLogic(ShellWindow& window, Connection& connection, AppState& state)
    : window_(window), connection_(connection), state_(state) {}

void TrayLogic::show_main_window() {
    window_.show();
    window_.unminimize();
    window_.focus();
}

void TrayLogic::on_menu_item(std::string_view id) {
    if (id == "show") {
        show_main_window();
    } else if (id == "connect") {
        window_.broadcast(kTrayConnectEvent);
        show_main_window();
    } else if (id == "disconnect") {
        // Straight to the connection, as in tray-only mode: the page may be busy with a call of
        // its own, on a screen without the power button, or gone with its renderer. It hears the
        // outcome from the connection's state; a hidden window stays hidden.
        connection_.request_stop([](const Result<std::string>&) {});
    } else if (id == "quit") {
        // The exit's own handling stops the engine: stopping here too would ask for
        // administrator rights twice when the first stop is refused.
        window_.exit_application(0);
    }
}

void TrayLogic::on_icon_click(TrayClick click) {
    if (click == TrayClick::LeftRelease) {
        show_main_window();
    }
}

CloseAction TrayLogic::on_close_requested() {
    if (!state_.minimize_on_close()) {
        return CloseAction::Close;
    }
    if (!window_.tray_available()) {
        window_.minimize();
        return CloseAction::Minimize;
    }
    window_.hide();
    return CloseAction::Hide;
}

void TrayLogic::on_exit_requested() {
    connection_.stop_for_exit();
}

}  // namespace corvane
