#include "core/desktop/tray_only_logic.h"

namespace corvane {

TrayOnlyLogic::TrayOnlyLogic(TrayOnlyShell& shell, Connection& connection)
    : shell_(shell), connection_(connection) {}

void TrayOnlyLogic::on_menu_item(std::string_view id) {
    if (id == "show") {
        shell_.hand_over(StartMode::Show);
    } else if (id == "connect") {
        // Connecting takes the page: it fetches the configuration with the user's settings.
        shell_.hand_over(StartMode::ConnectHidden);
    } else if (id == "disconnect") {
        // The outcome reaches the tray through the connection's state.
        connection_.request_stop([](const Result<std::string>&) {});
    } else if (id == "quit") {
        shell_.exit_application(0);
    }
}

void TrayOnlyLogic::on_icon_click(TrayClick click) {
    if (click == TrayClick::LeftRelease) {
        shell_.hand_over(StartMode::Show);
    }
}

void TrayOnlyLogic::on_second_launch() {
    shell_.hand_over(StartMode::Show);
}

void TrayOnlyLogic::on_exit_requested() {
    connection_.stop_for_exit();
}

}  // namespace corvane
