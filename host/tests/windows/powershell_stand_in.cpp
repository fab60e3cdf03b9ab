// Stands in for powershell.exe in the Windows tests: Wine's own is a stub that always exits 0.
//
// Every run records its console (console_record.h) and appends its arguments, as one JSON array of
// UTF-8 texts, to the file named by CORVANE_POWERSHELL_LOG. CORVANE_POWERSHELL_ANSWER decides what
// it does:
//   unset or empty  carries out the script: the launch script starts the engine detached, pauses
//                   as the script does and writes the engine's id; the stop script ends the
//                   process (with taskkill) when it started when the script says;
//   exit:N          exits with N and does nothing else (the user refused the prompt: 1);
//   pid:TEXT        exits with 0 after writing TEXT as the process-id file;
//   no-pid-file     exits with 0 without writing it;
//   started:N       starts the engine as the script does, then exits with N writing no id (the
//                   script failed after its Start-Process line: 3);
//   sleep:MS        waits MS milliseconds, then exits with 0 (a child that is still running).
// It reads the paths from the script itself, undoing PowerShell's quote doubling, so a test sees
// whether the quoting survived the trip.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "console_record.h"
#include "platform/win32/child.h"
#include "platform/win32/text.h"

namespace {

using corvane::path_from_utf8;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The length of a PowerShell single-quote character at `pos` (U+0027, U+2018 to U+201B), or 0.
std::size_t quote_length(const std::string& text, std::size_t pos) {
    if (pos < text.size() && text[pos] == '\'')
        return 1;
    if (pos + 2 < text.size() && text[pos] == '\xE2' && text[pos + 1] == '\x80' &&
        static_cast<unsigned char>(text[pos + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[pos + 2]) <= 0x9B) {
        return 3;
    }
    return 0;
}

// The single-quoted string that follows `marker` (which ends with its opening quote).
std::optional<std::string> quoted_after(const std::string& script, const std::string& marker) {
    std::size_t pos = script.find(marker);
    if (pos == std::string::npos)
        return std::nullopt;
    pos += marker.size();
    std::string value;
    while (pos < script.size()) {
        const std::size_t quote = quote_length(script, pos);
        if (quote == 0) {
            value += script[pos++];
            continue;
        }
        const std::size_t next = quote_length(script, pos + quote);
        if (next == 0)
            return value;                  // the closing quote
        value.append(script, pos, quote);  // a doubled quote stands for one
        pos += quote + next;
    }
    return std::nullopt;
}

bool write_pid_file(const std::string& path, const std::string& text) {
    std::ofstream out(path_from_utf8(path), std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

int run_launch_script(const std::string& script, const std::string& answer) {
    const auto engine = quoted_after(script, "Start-Process -FilePath '");
    const auto config = quoted_after(script, "-ArgumentList @('run','-c','");
    const auto pid_file = quoted_after(script, "-Destination '");
    if (!engine || !config || !pid_file)
        return 1;  // PowerShell would fail to parse it
    if (answer == "no-pid-file")
        return 0;
    if (answer.rfind("pid:", 0) == 0)
        return write_pid_file(*pid_file, answer.substr(4)) ? 0 : 1;

    // Start-Process: a new process that outlives its starter, with nothing inherited.
    std::wstring command_line = corvane::to_wide("\"" + *engine + "\" run -c \"" + *config + "\"");
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(corvane::to_wide(*engine).c_str(), command_line.data(), nullptr, nullptr,
                        FALSE, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr,
                        &startup, &info)) {
        return 1;  // -ErrorAction Stop turns this into the catch block's exit 1
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    if (answer.rfind("started:", 0) == 0)
        return std::atoi(answer.c_str() + 8);
    return write_pid_file(*pid_file, std::to_string(info.dwProcessId)) ? 0 : 1;
}

// The number that follows `marker`, or an empty text.
std::string number_after(const std::string& script, const std::string& marker) {
    const std::size_t at = script.find(marker);
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + marker.size();
    return script.substr(start, script.find_first_not_of("0123456789", start) - start);
}

// As the elevated PowerShell would: ends the process only when it started when the script says.
int run_stop_script(const std::string& script) {
    const std::string pid = number_after(script, "Get-Process -Id ");
    const std::string started = number_after(script, "ToFileTimeUtc() -eq ");
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                 static_cast<DWORD>(std::strtoul(pid.c_str(), nullptr, 10)));
    if (process == nullptr)
        return 0;
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    const bool timed = GetProcessTimes(process, &created, &exited, &kernel, &user);
    CloseHandle(process);
    const unsigned long long creation =
        (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    if (!timed || std::to_string(creation) != started)
        return 0;
    auto taskkill = corvane::ChildProcess::start({"taskkill", "/PID", pid, "/F"}, {false, true});
    if (taskkill.ok())
        (void)std::move(taskkill).value().wait();
    return 0;  // Start-Process -Wait does not pass the exit code on
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    corvane::testing_support::record_console("powershell");
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(corvane::to_utf8(argv[i]));
    if (const std::string log = environment("CORVANE_POWERSHELL_LOG"); !log.empty()) {
        std::ofstream(path_from_utf8(log), std::ios::binary | std::ios::app)
            << nlohmann::json(args).dump() << "\n";
    }

    const std::string answer = environment("CORVANE_POWERSHELL_ANSWER");
    if (answer.rfind("exit:", 0) == 0)
        return std::atoi(answer.c_str() + 5);
    if (answer.rfind("sleep:", 0) == 0) {
        Sleep(static_cast<DWORD>(std::atoi(answer.c_str() + 6)));
        return 0;
    }
    if (args.size() != 5 || args[3] != "-Command")
        return 1;
    const std::string& script = args[4];
    if (script.find("Start-Process -FilePath '") != std::string::npos) {
        return run_launch_script(script, answer);
    }
    if (script.find("Start-Process powershell") != std::string::npos)
        return run_stop_script(script);
    return 1;
}
