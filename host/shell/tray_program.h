#pragma once
// corvane-tray: the program the window hands over to once it has been hidden a while. It runs
// tray-only (shell/tray_only_run.h) and starts corvane again when the user wants the page.

namespace corvane {

// Runs until the user quits or the page's program has taken over; the process ends here.
[[noreturn]] void run_tray_program();

}  // namespace corvane
