#pragma once
// The program without its window: the tray, the single-instance listener and the connection.
// corvane-tray runs it, linking nothing of the web engine, so it costs a small part of the memory
// of a run with the page; corvane runs it in its own process only when corvane-tray cannot start.

#include "shell/run_end.h"

namespace corvane {

// Runs tray-only until the user quits or wants the page back.
RunEnd run_tray_only();

}  // namespace corvane
