// A test stand-in for corvane.exe, built where the real program cannot be (there is no Qt for
// this cross build). It links the program's resources exactly as the real one does
// (corvane_add_windows_resources) and does nothing else: the installer test packs it, and the
// resource test reads the resources back from it and from its installed copy.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    return 0;
}
