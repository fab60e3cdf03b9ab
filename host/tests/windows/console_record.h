#pragma once
// What a stand-in learns about the console it was started with, appended as one JSON line to the
// file named by CORVANE_CONSOLE_LOG. A program cannot read the creation flags it was started
// with, but it can see their effect: started with CREATE_NO_WINDOW it has a console of its own
// that has no window; started without flags it shares its starter's console (or, from a windowed
// starter on Windows, gets a new one with a visible window, the flash the flag prevents).

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace corvane::testing_support {

inline void record_console(const std::string& program) {
    const char* log = std::getenv("CORVANE_CONSOLE_LOG");
    if (log == nullptr || *log == '\0')
        return;
    std::vector<DWORD> attached(64);
    const DWORD count = GetConsoleProcessList(attached.data(), static_cast<DWORD>(attached.size()));
    attached.resize(count <= attached.size() ? count : 0);
    const nlohmann::json record = {{"program", program},
                                   {"pid", GetCurrentProcessId()},
                                   {"console_processes", attached},
                                   {"console_window", GetConsoleWindow() != nullptr}};
    std::ofstream(path_from_utf8(log), std::ios::binary | std::ios::app) << record.dump() << "\n";
}

}  // namespace corvane::testing_support
