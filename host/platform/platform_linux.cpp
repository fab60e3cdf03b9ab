// Linux: POSIX processes, pkexec for administrator rights (direct when already root), /proc for
// process identity, XDG folders.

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
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <libsecret/secret.h>

#include "platform/loopback_http.h"
#include "platform/platform.h"
#include "platform/proc_file.h"
#include "platform/xdg_autostart.h"

extern char** environ;

namespace corvane {
namespace {

std::string errno_text(int error) {
    return std::generic_category().message(error);
}

class PosixProcesses final : public Processes {
  public:
    Result<int> run(const std::vector<std::string>& argv, const RunOptions& options) override {
        const Result<pid_t> child = spawn(argv, options);
        if (!child.ok())
            return fail(child.error());
        return wait_for(child.value());
    }

    // The exit code of a program that ends within `limit`; nothing for one that still runs then,
    // which is ended with SIGKILL and reaped (what it started itself keeps running).
    Result<std::optional<int>> run_within(const std::vector<std::string>& argv,
                                          const RunOptions& options,
                                          std::chrono::milliseconds limit) {
        const Result<pid_t> child = spawn(argv, options);
        if (!child.ok())
            return fail(child.error());
        const bool ended = ends_within(child.value(), limit);
        if (!ended)
            kill(child.value(), SIGKILL);
        const Result<int> code = wait_for(child.value());
        if (!code.ok())
            return fail(code.error());
        return ended ? std::optional<int>(code.value()) : std::nullopt;
    }

  private:
    Result<pid_t> spawn(const std::vector<std::string>& argv, const RunOptions& options) {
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
        return child;
    }

    // Whether the child ends within `limit`, left unreaped. A pidfd becomes readable when the
    // process ends; without one (a kernel before 5.3) its state is looked at every 20 ms.
    static bool ends_within(pid_t child, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const auto left_ms = [&deadline] {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            return static_cast<int>(std::max<std::int64_t>(0, left.count()));
        };
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
        if (pidfd >= 0) {
            pollfd ended{pidfd, POLLIN, 0};
            int ready = 0;
            while ((ready = poll(&ended, 1, left_ms())) < 0 && errno == EINTR) {
            }
            close(pidfd);
            return ready > 0;
        }
        for (;;) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == child)
                return true;
            if (left_ms() == 0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static Result<int> wait_for(pid_t child) {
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

class XdgFolders final : public KnownFolders {
  public:
    Result<fs::path> roaming_app_data() override {
        if (const char* data_home = std::getenv("XDG_DATA_HOME");
            data_home != nullptr && fs::path(data_home).is_absolute()) {
            return fs::path(data_home);
        }
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            return fail("could not determine the home directory: HOME is not set");
        }
        return fs::path(home) / ".local" / "share";
    }

    Result<fs::path> local_app_data() override {
        if (const char* cache_home = std::getenv("XDG_CACHE_HOME");
            cache_home != nullptr && fs::path(cache_home).is_absolute()) {
            return fs::path(cache_home);
        }
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            return fail("could not determine the home directory: HOME is not set");
        }
        return fs::path(home) / ".cache";
    }

    // Installed as <prefix>/bin/corvane with its resources in <prefix>/lib/corvane; in a build
    // tree the resources sit beside the executable.
    Result<fs::path> resource_dir() override {
        Result<fs::path> exe_dir = executable_dir();
        if (!exe_dir.ok())
            return exe_dir;
        const fs::path installed = exe_dir.value().parent_path() / "lib" / "corvane";
        std::error_code ec;
        if (exe_dir.value().filename() == "bin" && fs::is_directory(installed, ec)) {
            return installed;
        }
        return exe_dir;
    }

    Result<fs::path> executable_dir() override {
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec)
            return fail(ec.message());
        return exe.parent_path();
    }
};

// The system clipboard belongs to the display server: wl-copy on Wayland, xclip on X11. Both
// keep serving the text after we return.
class ClipboardTool final : public Clipboard {
  public:
    Result<void> copy_text(std::string_view utf8) override {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const std::vector<std::string> argv =
            (wayland != nullptr && *wayland != '\0')
                ? std::vector<std::string>{"wl-copy", "--type", "text/plain;charset=utf-8"}
                : std::vector<std::string>{"xclip", "-selection", "clipboard", "-in"};
        RunOptions options;
        options.input = std::string(utf8);
        // The tool stays behind to serve the selection: it must not hold our output streams.
        options.discard_output = true;
        Result<int> exit_code = processes_.run(argv, options);
        if (!exit_code.ok())
            return fail(exit_code.error());
        // The tool's own end (it goes on serving in a child of its own) tells whether it took
        // the text: no display, or none that answers, is a failure.
        if (exit_code.value() != 0) {
            return fail(argv.front() + " failed with exit status " +
                        std::to_string(exit_code.value()));
        }
        return {};
    }

  private:
    PosixProcesses processes_;
};

// Starts a program that nobody waits for long: a shell starts it in the background and waits
// for it, and the shell is ended once `grace` has passed, so that the program then belongs to no
// process of ours (never a zombie of ours, whatever the host does meanwhile, a start again
// included). It holds no descriptor of ours above the standard streams, which are the null
// device. A failure to start, and an exit within `grace` other than 0, are reported.
constexpr const char* kStartDetachedScript =
    "command -v \"$0\" >/dev/null 2>&1 || exit 127\n"
    "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 &\n"
    "wait $!\n";

Result<void> start_detached(PosixProcesses& processes, const std::vector<std::string>& argv,
                            std::chrono::milliseconds grace) {
    std::vector<std::string> command = {"/bin/sh", "-c", kStartDetachedScript};
    command.insert(command.end(), argv.begin(), argv.end());
    RunOptions quiet;
    quiet.input = std::string();
    quiet.discard_output = true;
    const Result<std::optional<int>> ended = processes.run_within(command, quiet, grace);
    if (!ended.ok())
        return fail(ended.error());
    if (!ended.value() || *ended.value() == 0)
        return {};
    if (*ended.value() == 127)
        return fail(argv.front() + ": " + errno_text(ENOENT));
    return fail(argv.front() + " failed with exit status " + std::to_string(*ended.value()));
}

// Debian's xdg-open returns only when the handler it started ends (a browser: when the user
// closes it), and fails at once (exit 3: no handler for the address, 4: the handler failed): it is
// waited for only that long.
constexpr std::chrono::milliseconds kOpenerFailsWithin{2000};

class XdgOpener final : public UrlOpener {
  public:
    Result<void> open_url(const std::string& url) override {
        return start_detached(processes_, {"xdg-open", url}, kOpenerFailsWithin);
    }

  private:
    PosixProcesses processes_;
};

// The Secret Service (GNOME Keyring, KWallet) through libsecret. A store that can't be reached at
// all (no session bus, a bus whose autolaunch fails, no secret service on it or none that can be
// started) is no store: reading finds nothing and deleting has nothing to do, while storing fails
// with the system's text, so that the caller keeps the value in its owner-only file. A service
// that is there but refuses fails every call with its text.
class LibsecretStore final : public SecretStore {
  public:
    Result<std::string> read_secret(std::string_view name) override {
        const std::string key(name);
        GError* error = nullptr;
        gchar* value =
            secret_password_lookup_sync(schema(), nullptr, &error, "name", key.c_str(), nullptr);
        if (error != nullptr && no_service(error)) {
            g_error_free(error);
            return std::string();
        }
        if (error != nullptr)
            return take_error(error);
        std::string result = value != nullptr ? value : "";
        secret_password_free(value);
        return result;
    }

    Result<void> write_secret(std::string_view name, std::string_view value) override {
        const std::string key(name);
        GError* error = nullptr;
        if (value.empty()) {
            secret_password_clear_sync(schema(), nullptr, &error, "name", key.c_str(), nullptr);
            if (error != nullptr && no_service(error)) {
                g_error_free(error);
                return {};
            }
        } else {
            const std::string secret(value);
            const std::string label = "Corvane " + key;
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                       secret.c_str(), nullptr, &error, "name", key.c_str(),
                                       nullptr);
        }
        if (error != nullptr)
            return take_error(error);
        return {};
    }

  private:
    static const SecretSchema* schema() {
        static const SecretSchema kSchema = {
            "com.halvorn.corvane.Secret",
            SECRET_SCHEMA_NONE,
            {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
            0,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr};
        return &kSchema;
    }

    // The service is not on the bus and can't be started there, or the bus itself can't be
    // reached. The bus's own failure comes in whatever domain its cause had: a missing
    // dbus-launch is a spawn error, an address without a listener an I/O error.
    static bool no_service(const GError* error) {
        if (error->domain == G_DBUS_ERROR) {
            switch (error->code) {
                case G_DBUS_ERROR_SERVICE_UNKNOWN:
                case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
                case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
                case G_DBUS_ERROR_SPAWN_FORK_FAILED:
                case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
                case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
                case G_DBUS_ERROR_SPAWN_FAILED:
                case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
                case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
                case G_DBUS_ERROR_SPAWN_FILE_INVALID:
                case G_DBUS_ERROR_SPAWN_NO_MEMORY:
                    return true;
                default:
                    break;
            }
        }
        return !session_bus_reachable();
    }

    static bool session_bus_reachable() {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus != nullptr)
            g_object_unref(bus);
        if (error == nullptr)
            return true;
        g_error_free(error);
        return false;
    }

    static Error take_error(GError* error) {
        std::string text = error->message != nullptr ? error->message : "secret storage failed";
        g_error_free(error);
        return fail(std::move(text));
    }
};

}  // namespace

NativePlatform make_native_platform(const ElevationOptions& options) {
    NativePlatform platform;
    platform.processes = std::make_unique<PosixProcesses>();
    platform.launcher = std::make_unique<PkexecLauncher>(options);
    platform.process_control = std::make_unique<ProcfsProcessControl>(options);
    platform.folders = std::make_unique<XdgFolders>();
    platform.clipboard = std::make_unique<ClipboardTool>();
    platform.url_opener = std::make_unique<XdgOpener>();
    platform.secrets = std::make_unique<LibsecretStore>();
    platform.login_item = make_xdg_autostart();
    platform.loopback_http = make_loopback_http();
    platform.engine_names = {"sing-box-x86_64-unknown-linux-gnu", "sing-box"};
    return platform;
}

}  // namespace corvane
