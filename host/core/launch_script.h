#pragma once
// The PowerShell script that starts the engine elevated (the system's elevation prompt) and writes
// its process id to a file.

#include <filesystem>
#include <string>

namespace corvane {

// Each path becomes one single-quoted PowerShell string: every character PowerShell reads as a
// single quote (U+0027, U+2018 to U+201B) is doubled.
std::string build_launch_script(const std::filesystem::path& engine,
                                const std::filesystem::path& config,
                                const std::filesystem::path& pid_file);

std::string quote_for_powershell(std::string_view utf8);

}  // namespace corvane
