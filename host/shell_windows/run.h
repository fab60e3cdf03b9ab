#pragma once
// The Windows program: the window with the page on WebView2, the tray, one instance per user and
// the connection, from start to exit. Returns the process's exit status.

#include <windows.h>

namespace corvane {

int run_windows_program(HINSTANCE instance);

}  // namespace corvane
