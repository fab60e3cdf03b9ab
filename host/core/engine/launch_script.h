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
                                const std::filesystem::path& pid_file,
                                const std::filesystem::path& log_file);

// The POSIX launch script: the engine runs detached in a session of its own, its output appended
// to the log file ($4) when that is a plain file (the user's own, made before; a link planted there
// is not followed, the output then goes nowhere); its id is written at once, without a line end:
// whether the engine is ready is for its control line to say. The paths are its positional
// parameters, never part of its text.
//
// The id file is written whole or not at all: a new file beside it, then renamed over the old
// one. The new file is made by dd with O_CREAT | O_EXCL | O_NOFOLLOW (shell redirection with
// noclobber still opens an existing device or fifo, even through a link), so anything already at
// its name, a link above all, is refused and nothing is written through it. It is owner-only from
// its first byte (umask 077) and handed, as a link would not be followed, to the user who asked
// (pkexec's PKEXEC_UID; the script's own user when run directly) before it takes its name, so
// that the host reads it back and nobody else can. When that fails the script ends the engine it
// started (a request, then force after three seconds) and exits with kPidNotWrittenExit, so that
// no engine runs that nobody recorded. Only a new file it made itself is removed again; what stood
// at its name before is not the elevated script's to judge.
//
// The engine is the child of a shell of the script's own that waits for it and, when it ends,
// appends the end line to the log (kEngineEndedWithCode and the code, or kEngineEndedBySignal and
// the signal's name, then ")"), in the same open file the engine wrote to.
extern const char* const kPosixLaunchScript;
inline constexpr int kPidNotWrittenExit = 3;

// Each path becomes one single-quoted PowerShell string: every character PowerShell reads as a
// single quote (U+0027, U+2018 to U+201B) is doubled.
std::string build_launch_script(const std::filesystem::path& engine,
                                const std::filesystem::path& config,
                                const std::filesystem::path& pid_file);

std::string quote_for_powershell(std::string_view utf8);

}  // namespace corvane
