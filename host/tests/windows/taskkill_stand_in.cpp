// Stands in for taskkill.exe in the console tests: records the console it was started with (see
// console_record.h), then runs the system's own taskkill with the same arguments and hands back
// its exit code. It lies beside the test program, the first folder CreateProcessW searches.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "console_record.h"

int wmain() {
    corvane::testing_support::record_console("taskkill");

    std::wstring system_folder(MAX_PATH, L'\0');
    system_folder.resize(
        GetSystemDirectoryW(system_folder.data(), static_cast<UINT>(system_folder.size())));
    const std::wstring real = system_folder + L"\\taskkill.exe";
    // Our own command line with the program name replaced: the arguments pass on untouched.
    std::wstring command_line = GetCommandLineW();
    std::size_t rest = 0;
    if (!command_line.empty() && command_line[0] == L'"') {
        rest = command_line.find(L'"', 1);
        rest = rest == std::wstring::npos ? command_line.size() : rest + 1;
    } else {
        rest = command_line.find(L' ');
        rest = rest == std::wstring::npos ? command_line.size() : rest;
    }
    command_line = L"\"" + real + L"\"" + command_line.substr(rest);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(real.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &info)) {
        return 1;
    }
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD exit_code = 1;
    GetExitCodeProcess(info.hProcess, &exit_code);
    CloseHandle(info.hProcess);
    return static_cast<int>(exit_code);
}
