// Windows: CreateProcessW for outside programs, PowerShell's Start-Process -Verb RunAs for
// administrator rights (the user answers the UAC prompt), taskkill to end the engine, process
// handles for its identity.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After <windows.h>, which they build on:
#include <sddl.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/processes/processes.h"
#include "platform/win32/child.h"
#include "platform/win32/text.h"

namespace corvane {
namespace {

class Win32Processes final : public Processes {
  public:
    Result<int> run(const std::vector<std::string>& argv, const RunOptions& options) override {
        Result<ChildProcess> started =
            ChildProcess::start(argv, {options.input.has_value(), options.discard_output});
        if (!started.ok())
            return fail(started.error());
        ChildProcess child = std::move(started).value();
        if (options.input) {
            // A reader that goes away early is not an error of ours: the exit code tells.
            (void)child.write_input(*options.input);
            child.close_input();
        }
        return child.wait();
    }
};

// PowerShell with a script on its command line, as every elevated step here is one.
std::vector<std::string> powershell_command(const std::string& program, std::string script) {
    return {program, "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", std::move(script)};
}

std::string elevation_program(const ElevationOptions& options) {
    return options.elevation_program.empty() ? "powershell" : options.elevation_program;
}

class PowerShellLauncher final : public ElevatedLauncher {
  public:
    explicit PowerShellLauncher(const ElevationOptions& options)
        : program_(elevation_program(options)) {}

    Result<int> launch_engine(const EngineLaunch& launch) override {
        return processes_.run(powershell_command(program_, launch.script), {});
    }
    // Start-Process with the RunAs verb cannot redirect the started program's streams.
    bool captures_output() const override { return false; }

  private:
    Win32Processes processes_;
    std::string program_;
};

// Wine keeps a just-ended process openable for about half a second, and Windows may too while
// handles to it remain: the end is confirmed by polling, not assumed.
constexpr auto kEndWait = std::chrono::seconds(5);

class Win32ProcessControl final : public ProcessControl {
  public:
    explicit Win32ProcessControl(const ElevationOptions& options)
        : program_(elevation_program(options)) {}

    // The creation time tells the engine from a later process that was given its id. A process
    // that has exited but is still held open by someone counts as gone.
    std::optional<ProcessStartTime> start_time(std::uint32_t pid) override {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (process == nullptr)
            return std::nullopt;
        DWORD exit_code = 0;
        FILETIME created{};
        FILETIME exited{};
        FILETIME kernel{};
        FILETIME user{};
        const bool running = GetExitCodeProcess(process, &exit_code) && exit_code == STILL_ACTIVE;
        const bool timed = GetProcessTimes(process, &created, &exited, &kernel, &user);
        CloseHandle(process);
        if (!running || !timed)
            return std::nullopt;
        return (static_cast<ProcessStartTime>(created.dwHighDateTime) << 32) |
               created.dwLowDateTime;
    }

    // The creation time is a date, which no later boot repeats, so no boot is named. An
    // elevated engine's arguments can't be read with the user's rights; its image path and its
    // owner can.
    std::optional<Identity> identify(std::uint32_t pid) override {
        const std::optional<ProcessStartTime> started = start_time(pid);
        if (!started)
            return std::nullopt;
        Identity identity;
        identity.started = *started;
        identity.executable = to_utf8(image_path(pid));
        identity.owner = owner_of(pid);
        if (start_time(pid) != started)
            return std::nullopt;
        return identity;
    }

    // An elevation through the user's own consent keeps the user as the owner.
    std::vector<std::string> engine_owners() override {
        const std::optional<std::string> own = owner_of(GetCurrentProcessId());
        if (!own)
            return {};
        return {*own};
    }

    bool terminate(std::uint32_t pid, ProcessStartTime started) override {
        if (!is_same(pid, started))
            return true;
        RunOptions quiet;
        quiet.discard_output = true;
        const Result<int> ended =
            processes_.run({"taskkill", "/PID", std::to_string(pid), "/F"}, quiet);
        // taskkill reports a refusal (an engine with rights the user lacks) by its exit code;
        // then there is nothing to wait for.
        if (!ended.ok() || ended.value() != 0)
            return !is_same(pid, started);
        return wait_until_gone(pid, started, kEndWait);
    }

    bool terminate_elevated(std::uint32_t pid, ProcessStartTime started) override {
        if (!is_same(pid, started))
            return true;
        RunOptions quiet;
        quiet.discard_output = true;
        // The elevated side checks the start again right before the end: the prompt may have
        // waited long enough for the id to be given to another process. The inner command holds
        // no quote, so it passes whole as the elevated PowerShell's -Command.
        const std::string id = std::to_string(pid);
        const std::string script =
            "Start-Process powershell -ArgumentList '-NoProfile','-Command','$p = Get-Process "
            "-Id " +
            id + " -ErrorAction SilentlyContinue; if ($p -and $p.StartTime.ToFileTimeUtc() -eq " +
            std::to_string(started) + ") { Stop-Process -Id " + id +
            " -Force }' -Verb RunAs -WindowStyle Hidden -Wait";
        (void)processes_.run(powershell_command(program_, script), quiet);
        return wait_until_gone(pid, started, kEndWait);
    }

    // An elevated engine's command line can't be read with the user's rights, but its image
    // path and owner can: any engine of this user's started from this installation counts.
    std::vector<Found> find_engines(const fs::path& engine, const fs::path&) override {
        std::error_code ec;
        const fs::path wanted = fs::absolute(engine, ec);
        if (ec)
            return {};
        const std::vector<std::string> owners = engine_owners();
        std::vector<Found> found;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE)
            return found;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more;
             more = Process32NextW(snapshot, &entry)) {
            if (!same_file_name(image_path(entry.th32ProcessID), wanted.wstring()))
                continue;
            const std::optional<std::string> owner = owner_of(entry.th32ProcessID);
            if (owner && std::find(owners.begin(), owners.end(), *owner) == owners.end())
                continue;
            if (const std::optional<ProcessStartTime> started = start_time(entry.th32ProcessID))
                found.push_back({entry.th32ProcessID, *started});
        }
        CloseHandle(snapshot);
        return found;
    }

    // A creation FILETIME counts 100 ns steps from 1601-01-01.
    std::int64_t epoch_ms(ProcessStartTime started) override {
        constexpr std::uint64_t kUnixEpochAsFiletime = 116444736000000000ULL;
        return (static_cast<std::int64_t>(started) -
                static_cast<std::int64_t>(kUnixEpochAsFiletime)) /
               10000;
    }

  private:
    bool is_same(std::uint32_t pid, ProcessStartTime started) { return start_time(pid) == started; }

    // Compared case-insensitively, as the file system names files.
    static bool same_file_name(const std::wstring& a, const std::wstring& b) {
        return !a.empty() && CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
    }

    // The owner's SID as text, or nothing when the process's token can't be read.
    static std::optional<std::string> owner_of(DWORD pid) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (process == nullptr)
            return std::nullopt;
        HANDLE token = nullptr;
        const bool opened = OpenProcessToken(process, TOKEN_QUERY, &token);
        CloseHandle(process);
        if (!opened)
            return std::nullopt;
        std::optional<std::string> owner;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size);
        wchar_t* text = nullptr;
        if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
            owner = to_utf8(std::wstring_view(text));
            LocalFree(text);
        }
        CloseHandle(token);
        return owner;
    }

    // Empty when it can't be had.
    static std::wstring image_path(DWORD pid) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (process == nullptr)
            return {};
        std::wstring buffer(32768, L'\0');
        DWORD size = static_cast<DWORD>(buffer.size());
        const bool named = QueryFullProcessImageNameW(process, 0, buffer.data(), &size);
        CloseHandle(process);
        if (!named)
            return {};
        buffer.resize(size);
        return buffer;
    }

    Win32Processes processes_;
    std::string program_;
};

}  // namespace

std::unique_ptr<Processes> make_processes() {
    return std::make_unique<Win32Processes>();
}

// ElevationOptions::already_elevated has no use here: Start-Process -Verb RunAs does not ask an
// elevated user again.
std::unique_ptr<ElevatedLauncher> make_elevated_launcher(const ElevationOptions& options) {
    return std::make_unique<PowerShellLauncher>(options);
}

std::unique_ptr<ProcessControl> make_process_control(const ElevationOptions& options) {
    return std::make_unique<Win32ProcessControl>(options);
}

}  // namespace corvane
