// Linux: POSIX processes, pkexec for administrator rights (direct when already root), /proc for
// process identity.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/processes/proc_file.h"
#include "platform/processes/processes.h"

extern char** environ;

namespace corvane {
namespace {

std::string errno_text(int error) {
    return std::generic_category().message(error);
}

class PosixProcesses final : public Processes {
  public:
    Result<int> run(const std::vector<std::string>& argv, const RunOptions& options) override {
        if (argv.empty()) {
            return fail(errno_text(EINVAL));
        }
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int input_pipe[2] = {-1, -1};
        if (options.input) {
            if (pipe2(input_pipe, O_CLOEXEC) != 0) {
                const int error = errno;
                posix_spawn_file_actions_destroy(&actions);
                return fail(errno_text(error));
            }
            posix_spawn_file_actions_adddup2(&actions, input_pipe[0], STDIN_FILENO);
        }
        if (options.discard_output) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        }
        // The host holds descriptors that are not for its children: the display and bus
        // connections, the web engine's shared memory and storage files, its listening sockets.
        // Many are not close-on-exec, and an elevated engine would keep them for its whole life.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

        pid_t child = -1;
        const int spawn_error =
            posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (options.input) {
            close(input_pipe[0]);
            if (spawn_error == 0) {
                write_all(input_pipe[1], *options.input);
            }
            close(input_pipe[1]);
        }
        if (spawn_error != 0) {
            return fail(errno_text(spawn_error));
        }

        if (options.time_limit && !ended_within(child, *options.time_limit)) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return fail(args[0] + std::string(" did not answer within ") +
                        std::to_string(options.time_limit->count()) + " ms");
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) {
                return fail(errno_text(errno));
            }
        }
        if (WIFEXITED(status)) {
            return WEXITSTATUS(status);
        }
        return 128 + WTERMSIG(status);
    }

  private:
    // Whether the child has ended within the limit (it is left to be reaped).
    static bool ended_within(pid_t child, std::chrono::milliseconds limit) {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == child) {
                if (pidfd >= 0)
                    close(pidfd);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                if (pidfd >= 0)
                    close(pidfd);
                return false;
            }
            if (pidfd >= 0) {
                pollfd ended{pidfd, POLLIN, 0};
                poll(&ended, 1, static_cast<int>(left.count()));
            } else {
                std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
            }
        }
    }

    // A reader that goes away early is not an error of ours: the exit code tells.
    static void write_all(int fd, std::string_view bytes) {
        struct sigaction ignore = {};
        struct sigaction previous = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous);
        while (!bytes.empty()) {
            const ssize_t written = write(fd, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        sigaction(SIGPIPE, &previous, nullptr);
    }
};

// Runs `script` with /bin/sh, with administrator rights. The values reach the script as
// positional parameters, never as part of its text.
class Elevation {
  public:
    explicit Elevation(const ElevationOptions& options)
        : direct_(options.already_elevated.value_or(geteuid() == 0)),
          program_(options.elevation_program.empty() ? "pkexec" : options.elevation_program) {}

    Result<int> run_script(const char* script, const std::vector<std::string>& values,
                           const RunOptions& options = {}) {
        std::vector<std::string> argv;
        if (!direct_)
            argv.push_back(program_);
        argv.insert(argv.end(), {"/bin/sh", "-c", script, "sh"});
        argv.insert(argv.end(), values.begin(), values.end());
        return processes_.run(argv, options);
    }

  private:
    PosixProcesses processes_;
    bool direct_;
    std::string program_;
};

class PkexecLauncher final : public ElevatedLauncher {
  public:
    explicit PkexecLauncher(const ElevationOptions& options) : elevation_(options) {}

    // pkexec does not keep the working folder, so a relative engine path is made absolute here.
    Result<int> launch_engine(const EngineLaunch& launch) override {
        std::error_code ec;
        const fs::path engine_path = fs::absolute(launch.engine, ec);
        if (ec)
            return fail(ec.message());
        return elevation_.run_script(launch.script.c_str(),
                                     {engine_path.string(), launch.config.string(),
                                      launch.pid_file.string(), launch.log_file.string()});
    }

  private:
    Elevation elevation_;
};

// The same end as the plain stop: a request first, then force after three seconds. The prompt
// before it may have taken minutes, so the process under the id is checked to be the one that
// started at $2 (field 22 of its stat, after the command name's last ')') right before each
// signal; a zombie has ended.
constexpr const char* kTerminateScript = R"sh(
pid=$1 started=$2
same() {
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  set -- ${stat##*) }
  [ "$1" != Z ] && [ "$1" != X ] && [ "${20}" = "$started" ]
}
same || exit 0
kill -TERM "$pid" 2>/dev/null || exit 0
i=0
while [ "$i" -lt 30 ] && same; do sleep 0.1; i=$((i + 1)); done
same && kill -KILL "$pid" 2>/dev/null
exit 0
)sh";

constexpr auto kGracePeriod = std::chrono::seconds(3);
constexpr auto kKillWait = std::chrono::seconds(1);

class ProcfsProcessControl final : public ProcessControl {
  public:
    explicit ProcfsProcessControl(const ElevationOptions& options) : elevation_(options) {}

    // Field 22 of /proc/PID/stat: clock ticks from boot to the start. A zombie has ended.
    std::optional<ProcessStartTime> start_time(std::uint32_t pid) override {
        const std::string stat =
            read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or(std::string());
        // The command name (field 2) may hold spaces and parentheses: fields 3 on follow the last
        // ')'.
        const std::size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos)
            return std::nullopt;
        std::istringstream fields(stat.substr(name_end + 1));
        std::string state;
        fields >> state;
        if (state.empty() || state == "Z" || state == "X")
            return std::nullopt;
        std::string skipped;
        for (int field = 4; field < 22; ++field) fields >> skipped;
        ProcessStartTime started = 0;
        if (!(fields >> started))
            return std::nullopt;
        return started;
    }

    bool terminate(std::uint32_t pid, ProcessStartTime started) override {
        if (!is_same(pid, started))
            return true;
        if (kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
            return errno == ESRCH;  // EPERM: the engine runs with rights we lack
        }
        if (wait_until_gone(pid, started, kGracePeriod))
            return true;
        if (is_same(pid, started))
            kill(static_cast<pid_t>(pid), SIGKILL);
        return wait_until_gone(pid, started, kKillWait);
    }

    bool terminate_elevated(std::uint32_t pid, ProcessStartTime started) override {
        if (!is_same(pid, started))
            return true;
        RunOptions quiet;
        quiet.discard_output = true;
        (void)elevation_.run_script(kTerminateScript,
                                    {std::to_string(pid), std::to_string(started)}, quiet);
        return wait_until_gone(pid, started, kKillWait);
    }

    // The program and arguments from /proc/PID/cmdline, the owner from the folder's owner (the
    // effective uid), read between two looks at the start time so that all belong to one process.
    std::optional<Identity> identify(std::uint32_t pid) override {
        const std::optional<ProcessStartTime> started = start_time(pid);
        if (!started)
            return std::nullopt;
        Identity identity;
        identity.started = *started;
        identity.boot = boot_id();
        const std::string folder = "/proc/" + std::to_string(pid);
        const std::optional<std::string> read = read_proc_file(folder + "/cmdline");
        if (!read)
            return std::nullopt;
        const std::string& cmdline = *read;
        if (!cmdline.empty()) {
            std::vector<std::string> words;
            for (std::size_t begin = 0; begin < cmdline.size();) {
                const std::size_t end = std::min(cmdline.find('\0', begin), cmdline.size());
                words.push_back(cmdline.substr(begin, end - begin));
                begin = end + 1;
            }
            identity.executable = words.front();
            identity.arguments.emplace(words.begin() + 1, words.end());
        }
        struct stat info {};
        if (stat(folder.c_str(), &info) == 0)
            identity.owner = std::to_string(info.st_uid);
        if (start_time(pid) != started)
            return std::nullopt;
        return identity;
    }

    // pkexec makes the engine root's; a user who is root already, or whose elevation program
    // keeps the user (a stand-in), makes it the user's own.
    std::vector<std::string> engine_owners() override {
        std::vector<std::string> owners{"0"};
        if (geteuid() != 0)
            owners.push_back(std::to_string(geteuid()));
        return owners;
    }

    // The launcher hands the engine over as an absolute path, so that is what its command line
    // holds.
    std::vector<Found> find_engines(const fs::path& engine, const fs::path& config) override {
        std::error_code ec;
        const fs::path engine_path = fs::absolute(engine, ec);
        if (ec)
            return {};
        std::string wanted;
        for (const std::string& arg :
             {engine_path.string(), std::string("run"), std::string("-c"), config.string()}) {
            wanted.append(arg).push_back('\0');
        }
        std::vector<Found> found;
        // Processes end during the walk: one whose files can no longer be read is none of ours.
        fs::directory_iterator entry("/proc", ec);
        for (; !ec && entry != fs::directory_iterator(); entry.increment(ec)) {
            const std::string name = entry->path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            if (read_proc_file((entry->path() / "cmdline").string()) != wanted)
                continue;
            const auto pid = static_cast<std::uint32_t>(std::stoul(name));
            const std::optional<Identity> identity = identify(pid);
            if (identity && identity->owner && is_engine_owner(*identity->owner))
                found.push_back({pid, identity->started});
        }
        return found;
    }

    // The start is counted in clock ticks on the boot clock; the boot clock's distance from the
    // wall clock turns it into a date. The distance is taken in nanoseconds so that two readings
    // of it, in this process or another, agree to well within a tick.
    std::int64_t epoch_ms(ProcessStartTime started) override {
        const auto ns = [](clockid_t clock) {
            timespec now{};
            clock_gettime(clock, &now);
            return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        };
        const std::int64_t boot_ns = ns(CLOCK_REALTIME) - ns(CLOCK_BOOTTIME);
        const std::int64_t ticks_per_second = sysconf(_SC_CLK_TCK);
        return (boot_ns + static_cast<std::int64_t>(started) * 1000000000 / ticks_per_second) /
               1000000;
    }

  private:
    bool is_same(std::uint32_t pid, ProcessStartTime started) { return start_time(pid) == started; }

    bool is_engine_owner(const std::string& owner) {
        const std::vector<std::string> owners = engine_owners();
        return std::find(owners.begin(), owners.end(), owner) != owners.end();
    }

    // The start time counts from the boot: after a reboot the same id and start name another
    // process. Read once; a boot does not change while the program runs.
    static const std::string& boot_id() {
        static const std::string id = [] {
            std::ifstream in("/proc/sys/kernel/random/boot_id");
            std::string text;
            std::getline(in, text);
            return text;
        }();
        return id;
    }

    Elevation elevation_;
};

}  // namespace

std::unique_ptr<Processes> make_processes() {
    return std::make_unique<PosixProcesses>();
}

std::unique_ptr<ElevatedLauncher> make_elevated_launcher(const ElevationOptions& options) {
    return std::make_unique<PkexecLauncher>(options);
}

std::unique_ptr<ProcessControl> make_process_control(const ElevationOptions& options) {
    return std::make_unique<ProcfsProcessControl>(options);
}

}  // namespace corvane
