#include "shell/run.h"

#include <QApplication>
#include <cstdlib>

#include "core/desktop/run_sequence.h"
#include "core/launch_options.h"
#include "shell/asset_scheme.h"
#include "shell/build_settings.h"
#include "shell/qt_window_shell.h"
#include "shell/run_end.h"
#include "shell/start_mode.h"
#include "shell/tray_only_run.h"
#include "shell/tray_resources.h"

// Resources compiled into a static library are registered by hand.
static void register_shell_resources() {
    Q_INIT_RESOURCE(resources);
}

namespace corvane {
namespace {

RunEnd run_application(StartMode mode, const LaunchOptions& launch) {
    register_app_scheme();
    // The program reads only its start-up argument (above); Qt's own are not read from the
    // command line either.
    int argc = 1;
    char program_name[] = "corvane";
    char* argv[] = {program_name, nullptr};
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    QApplication::setDesktopFileName(QStringLiteral("corvane"));
    QApplication app(argc, argv);

    QtWindowShell shell;
    const RunOutcome outcome = run_desktop(shell, mode, launch, {kContactUrl, kProbeUrl});
    return {outcome.status, outcome.next, outcome.next ? program_for(*outcome.next) : QString()};
}

}  // namespace

void run(int argc, char** argv) {
    register_shell_resources();
    register_tray_resources();
    const StartMode mode = take_start_mode();
    // Only the first start reads the command line: a start again carries no arguments.
    const LaunchOptions launch = read_launch_options(argc, argv);
    // Qt WebEngine starts at most once in a process.
    bool web_engine_used = mode != StartMode::TrayOnly;
    RunEnd end = web_engine_used ? run_application(mode, launch) : run_tray_only();
    // The application object and everything of the run are gone here, the web engine's
    // processes with them; what is left is the process itself.
    while (end.next) {
        if (start_again(*end.next, end.program)) {
            // Elsewhere than Linux the new process has taken over.
            std::exit(0);
        }
        // The program could not start again: a run with the page goes on in this process when
        // it has not had the web engine yet; anything else goes on tray-only, the engine and the
        // tray as they were, rather than ending.
        if (*end.next != StartMode::TrayOnly && !web_engine_used) {
            web_engine_used = true;
            end = run_application(*end.next, {});
        } else {
            end = run_tray_only();
        }
    }
    std::exit(end.status);
}

}  // namespace corvane
