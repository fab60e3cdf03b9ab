// corvane.exe: a windowed program; the run sequence on the Win32 shell.
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "core/desktop/run_sequence.h"
#include "platform/win32/text.h"
#include "shell_windows/build_settings.h"
#include "shell_windows/windows_desktop_shell.h"

namespace {

corvane::LaunchOptions launch_options() {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; wide && i < count; ++i) arguments.push_back(corvane::to_utf8(wide[i]));
    if (wide)
        LocalFree(wide);
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    return corvane::read_launch_options(static_cast<int>(argv.size()), argv.data());
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    // The web engine's objects live in a single-threaded apartment on the window's thread. COM
    // stays up until the process ends: the engine's last references go with it.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)))
        return 1;
    corvane::WindowsDesktopShell shell(instance);
    // No corvane-tray on Windows: tray-only is this process without its WebView2 controller, so
    // every start is an ordinary one.
    const corvane::RunOutcome outcome =
        corvane::run_desktop(shell, corvane::StartMode::Normal, launch_options(),
                             {corvane::kContactUrl, corvane::kProbeUrl});
    return outcome.status;
}
