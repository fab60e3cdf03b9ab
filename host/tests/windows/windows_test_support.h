#pragma once
// Shared by the Windows suites: the stand-in programs put first on the search path, environment
// settings that child processes inherit, and a stand-in engine started directly.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/win32/text.h"
#include "test_support.h"

namespace corvane::testing_support {

// Set for this process and every child it starts; an empty value removes the variable.
inline void set_environment(const char* name, const std::string& value) {
    SetEnvironmentVariableW(to_wide(name).c_str(),
                            value.empty() ? nullptr : to_wide(value).c_str());
}

// Puts the stand-ins for powershell and clip ahead of Wine's own programs. CreateProcessW and
// cmd search the system folder before PATH, but Wine keeps powershell.exe in a folder of its own
// that is reached through PATH, and has no clip.exe at all.
inline void use_stand_ins() {
    const std::wstring stand_ins = std::filesystem::absolute(CORVANE_STAND_INS).wstring();
    std::wstring path(32767, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
    if (path.rfind(stand_ins + L";", 0) != 0) {
        SetEnvironmentVariableW(L"PATH", (stand_ins + L";" + path).c_str());
    }
}

// One JSON value per line.
inline std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// Starts the stand-in engine with a valid configuration and gives its process id.
inline DWORD start_stand_in_engine(const std::filesystem::path& folder) {
    const std::filesystem::path config = folder / "engine.json";
    write_file(config, "{}");
    std::wstring command_line = L"\"" +
                                std::filesystem::absolute(CORVANE_STAND_IN_ENGINE).wstring() +
                                L"\" run -c \"" + config.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return 0;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return info.dwProcessId;
}

}  // namespace corvane::testing_support
