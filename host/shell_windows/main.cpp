// corvane.exe: a windowed program; everything is in run_windows_program.
#include <windows.h>

#include "shell_windows/run.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    return corvane::run_windows_program(instance);
}
