#pragma once
// The program without its window: the tray, the single-instance listener and the connection.
// corvane-tray runs it, linking nothing of the web engine, so it costs a small part of the memory
// of a run with the page; corvane runs it in its own process only when corvane-tray cannot start.

#include "core/desktop/process_runs.h"

namespace corvane {

// Runs tray-only until the user quits or wants the page back.
FinishedRun run_tray_only();

}  // namespace corvane
