#include "shell/tray_program.h"

#include <cstdlib>

#include "core/desktop/process_runs.h"
#include "shell/qt_path.h"
#include "shell/start_mode.h"
#include "shell/tray_only_run.h"
#include "shell/tray_resources.h"

namespace corvane {

void run_tray_program() {
    register_tray_resources();
    // Whatever mode the hand-over named, this program only runs tray-only; taking the mode also
    // reaps the web engine's processes the page's run left behind. Where the page's program
    // cannot start, the tray, the engine and the listener go on as they were rather than ending.
    (void)take_start_mode();
    std::exit(run_process(StartMode::TrayOnly, {},
                          {nullptr, run_tray_only, [](StartMode next, const fs::path& program) {
                               return start_again(next, path_to_qstring(program));
                           }}));
}

}  // namespace corvane
