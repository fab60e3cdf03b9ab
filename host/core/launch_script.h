#pragma once
// The PowerShell script that starts the engine elevated (the system's elevation prompt) and writes
// its process id to a file.

#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace corvane {

// The launch of the engine as this OS runs it: PowerShell's script on Windows, a POSIX shell
// script elsewhere.
EngineLaunch make_engine_launch(const std::filesystem::path& engine,
                                const std::filesystem::path& config,
                                const std::filesystem::path& pid_file);

// The POSIX launch script: the engine runs detached in a session of its own, silent; its id is
// written without a line end once it has had half a second to start. The paths are its
// positional parameters, never part of its text.
extern const char* const kPosixLaunchScript;

// Each path becomes one single-quoted PowerShell string: every character PowerShell reads as a
// single quote (U+0027, U+2018 to U+201B) is doubled.
std::string build_launch_script(const std::filesystem::path& engine,
                                const std::filesystem::path& config,
                                const std::filesystem::path& pid_file);

std::string quote_for_powershell(std::string_view utf8);

}  // namespace corvane
