#include "shell/tray_program.h"

#include <cstdlib>

#include "shell/run_end.h"
#include "shell/start_mode.h"
#include "shell/tray_only_run.h"
#include "shell/tray_resources.h"

namespace corvane {

void run_tray_program() {
    register_tray_resources();
    // Whatever mode the hand-over named, this program only runs tray-only; taking the mode also
    // reaps the web engine's processes the page's run left behind.
    (void)take_start_mode();
    RunEnd end = run_tray_only();
    while (end.next) {
        if (start_again(*end.next, end.program)) {
            // Elsewhere than Linux the new process has taken over.
            std::exit(0);
        }
        // The page's program could not start: the tray, the engine and the listener go on as
        // they were rather than ending.
        end = run_tray_only();
    }
    std::exit(end.status);
}

}  // namespace corvane
