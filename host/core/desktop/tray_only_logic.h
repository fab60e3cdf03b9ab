#pragma once
// What the tray does while the program runs tray-only (no window, no page): everything that
// needs the page starts the program again with it; the rest is done here.

#include <string_view>

#include "core/connection/connection.h"
#include "core/desktop/hand_over.h"
#include "core/desktop/tray_logic.h"

namespace corvane {

// The requests the tray-only logic makes of the shell.
class TrayOnlyShell {
  public:
    virtual ~TrayOnlyShell() = default;
    // Ends this run and starts the program again in `mode`, keeping the connection.
    virtual void hand_over(StartMode mode) = 0;
    virtual void exit_application(int status) = 0;
};

class TrayOnlyLogic final : public TrayHandler {
  public:
    TrayOnlyLogic(TrayOnlyShell& shell, Connection& connection);

    void on_menu_item(std::string_view id) override;
    void on_icon_click(TrayClick click) override;
    // A second launch of the program: the user wants the window.
    void on_second_launch();
    // Every exit but a hand-over ends the engine, as the full program's exit does.
    void on_exit_requested();

  private:
    TrayOnlyShell& shell_;
    Connection& connection_;
};

}  // namespace corvane
