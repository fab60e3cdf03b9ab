#pragma once
// Processes: starting outside programs, the elevated launch of the engine, and telling one
// process from another to end it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace corvane {

namespace fs = std::filesystem;

// Starting outside programs: an explicit argument list (argv[0] is looked up on the search
// path), waited for without a time limit, only the exit code read.
struct RunOptions {
    // Bytes written to the program's standard input, which is then closed; without them the
    // standard input is inherited.
    std::optional<std::string> input;
    // Standard output and error go to the null device instead of being inherited.
    bool discard_output = false;
};

class Processes {
  public:
    virtual ~Processes() = default;
    // The exit code, or the system's text when the program could not be started.
    virtual Result<int> run(const std::vector<std::string>& argv, const RunOptions& options) = 0;
};

// What starting the engine takes: the launch script the host built for this OS and the paths it
// works with. A PowerShell script names the paths in its text; a POSIX shell script receives them
// as its positional parameters $1 to $4, in this order.
struct EngineLaunch {
    std::string script;
    fs::path engine;
    fs::path config;
    fs::path pid_file;
    // Where the engine's output is appended (by the POSIX script and the Windows service).
    fs::path log_file;
};

// Runs the launch script with administrator rights: it starts the engine detached and writes its
// process id to `pid_file`.
class ElevatedLauncher {
  public:
    virtual ~ElevatedLauncher() = default;
    // The script's exit code (0: the engine was started and its id written), or the system's
    // text when the elevation program could not be started.
    virtual Result<int> launch_engine(const EngineLaunch& launch) = 0;
    // Whether the engine's standard output and error reach `EngineLaunch::log_file`. Where they
    // cannot (an elevated start on Windows hands the engine no streams), the engine is told to
    // write its log there itself.
    virtual bool captures_output() const { return true; }
};

// When a process began, in the OS's own units; it tells a process from a later one that reuses
// its id.
using ProcessStartTime = std::uint64_t;

class ProcessControl {
  public:
    virtual ~ProcessControl() = default;
    // The start time of the live process with this id, or nothing when there is none.
    virtual std::optional<ProcessStartTime> start_time(std::uint32_t pid) = 0;
    // What tells a live process from any other that had or will have its id, in this boot or
    // another: each part as far as the OS lets this user read it.
    struct Identity {
        ProcessStartTime started = 0;
        // The boot it runs in: the kernel's boot id on Linux, where the start counts from the
        // boot; empty on Windows, whose start is a date that no later boot repeats.
        std::string boot;
        // The program it runs, as the OS names it; empty when hidden.
        std::string executable;
        // Its arguments after the program; nothing when hidden (an elevated process's, on
        // Windows).
        std::optional<std::vector<std::string>> arguments;
        // Its owner (a uid, a SID); nothing when hidden.
        std::optional<std::string> owner;

        bool operator==(const Identity&) const = default;
    };
    // Without a usable identity the process counts as a stranger. The default knows only the
    // start time, for stand-ins.
    virtual std::optional<Identity> identify(std::uint32_t pid) {
        const std::optional<ProcessStartTime> started = start_time(pid);
        if (!started)
            return std::nullopt;
        return Identity{*started, {}, {}, {}, {}};
    }
    // The owners an engine this user launches may have: the administrator's, or the user's own
    // where the user already has the rights. Empty where owners can't be told.
    virtual std::vector<std::string> engine_owners() { return {}; }
    // Ends the process (asking it first where the OS allows). True once it is gone; false when
    // the OS refused or it outlived the wait.
    virtual bool terminate(std::uint32_t pid, ProcessStartTime started) = 0;
    // The same with administrator rights, for an engine the user's rights cannot end. The
    // elevated side checks the start time again right before each signal: the prompt may have
    // waited long enough for the id to be given to another process.
    virtual bool terminate_elevated(std::uint32_t pid, ProcessStartTime started) = 0;
    // The live processes that run `engine` with `config` ("run -c config") and belong to one of
    // `engine_owners()`: the engines a launch may have started, for when the id it recorded is
    // unusable. Where the OS hides another process's arguments (an elevated one on Windows), the
    // executable and the owner decide.
    struct Found {
        std::uint32_t pid;
        ProcessStartTime started;
    };
    virtual std::vector<Found> find_engines(const fs::path& engine, const fs::path& config) = 0;
    // The start as milliseconds since the Unix epoch, for showing how long the engine has run.
    virtual std::int64_t epoch_ms(ProcessStartTime started) = 0;

  protected:
    // An ended process can still be seen for a moment (Windows keeps it queryable until its
    // handles close), so ends are confirmed by polling. True once it is gone within `limit`.
    bool wait_until_gone(std::uint32_t pid, ProcessStartTime started,
                         std::chrono::steady_clock::duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (start_time(pid) == started) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
};

// How the native implementation gets administrator rights. The defaults are what the program
// uses; tests point them at stand-ins.
struct ElevationOptions {
    // Run the elevated steps directly, as the process already has the rights (root on Linux).
    std::optional<bool> already_elevated;
    // The program that asks the user for administrator rights (pkexec on Linux, PowerShell on
    // Windows).
    std::string elevation_program;
};

std::unique_ptr<Processes> make_processes();
std::unique_ptr<ElevatedLauncher> make_elevated_launcher(const ElevationOptions& options);
std::unique_ptr<ProcessControl> make_process_control(const ElevationOptions& options);

}  // namespace corvane
