#include "core/tray_logic.h"

namespace corvane {

TrayLogic::TrayLogic(ShellWindow& window, SingBoxManager& engine, AppState& state)
    : window_(window), engine_(engine), state_(state) {}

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
        // A hidden window stays hidden: the page acts on the event by itself.
        window_.broadcast(kTrayDisconnectEvent);
    } else if (id == "quit") {
        (void)engine_.stop();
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

void TrayLogic::on_exit_requested() { (void)engine_.stop(); }

}  // namespace corvane
