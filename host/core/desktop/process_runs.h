#pragma once
// The runs of one process where tray-only is another program (Linux): a run that ends asking for
// another mode starts the program again in it; where that fails, the process goes on itself
// rather than ending, with the page once at most (the web engine starts once in a process) and
// tray-only otherwise, the engine and the tray as they were.

#include <filesystem>
#include <functional>

#include "core/desktop/launch_options.h"
#include "core/desktop/run_sequence.h"

namespace corvane {

// How one run ended, with the program that runs its next mode (chosen while the run's
// application object still existed).
struct FinishedRun {
    RunOutcome outcome;
    std::filesystem::path program;
};

struct ProcessRuns {
    // A run with the page; empty in a program without the web engine (corvane-tray).
    std::function<FinishedRun(StartMode mode, const LaunchOptions& launch)> with_page;
    std::function<FinishedRun()> tray_only;
    // Starts `program` in `mode`, everything of the runs torn down: false when it could not.
    // Where the process is replaced (Linux) it returns only on failure.
    std::function<bool(StartMode mode, const std::filesystem::path& program)> start_again;
};

// Runs `mode` first (`launch` is the first start's command line; later runs get none) and what
// follows; the process's exit status.
int run_process(StartMode mode, const LaunchOptions& launch, const ProcessRuns& runs);

}  // namespace corvane
