#include "core/desktop/process_runs.h"

namespace corvane {

int run_process(StartMode mode, const LaunchOptions& launch, const ProcessRuns& runs) {
    bool web_engine_used = mode != StartMode::TrayOnly && runs.with_page;
    FinishedRun end = web_engine_used ? runs.with_page(mode, launch) : runs.tray_only();
    // Everything of the run is gone here, the web engine's processes with it; what is left is
    // the process itself.
    while (end.outcome.next) {
        const StartMode next = *end.outcome.next;
        // Elsewhere than Linux the new process has taken over.
        if (runs.start_again(next, end.program))
            return 0;
        if (next != StartMode::TrayOnly && !web_engine_used && runs.with_page) {
            web_engine_used = true;
            end = runs.with_page(next, {});
        } else {
            end = runs.tray_only();
        }
    }
    return end.outcome.status;
}

}  // namespace corvane
