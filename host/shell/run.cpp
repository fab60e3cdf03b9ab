#include "shell/run.h"

#include <QApplication>
#include <cstdlib>

#include "core/desktop/launch_options.h"
#include "core/desktop/process_runs.h"
#include "core/desktop/run_sequence.h"
#include "shell/asset_scheme.h"
#include "shell/build_settings.h"
#include "shell/qt_path.h"
#include "shell/qt_window_shell.h"
#include "shell/start_mode.h"
#include "shell/tray_only_run.h"
#include "shell/tray_resources.h"

// Resources compiled into a static library are registered by hand.
static void register_shell_resources() {
    Q_INIT_RESOURCE(resources);
}

namespace corvane {
namespace {

FinishedRun run_application(StartMode mode, const LaunchOptions& launch) {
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
    return {outcome, outcome.next ? path_from_qstring(program_for(*outcome.next)) : fs::path()};
}

}  // namespace

void run(int argc, char** argv) {
    register_shell_resources();
    register_tray_resources();
    const StartMode mode = take_start_mode();
    // Only the first start reads the command line: a start again carries no arguments.
    const LaunchOptions launch = read_launch_options(argc, argv);
    std::exit(run_process(
        mode, launch, {run_application, run_tray_only, [](StartMode next, const fs::path& program) {
                           return start_again(next, path_to_qstring(program));
                       }}));
}

}  // namespace corvane
