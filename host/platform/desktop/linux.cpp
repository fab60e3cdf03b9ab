// Linux: the clipboard tools of the display server, xdg-open, and the Secret Service.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <libsecret/secret.h>

#include "platform/desktop/desktop.h"
#include "platform/processes/processes.h"

extern char** environ;

namespace corvane {
namespace {

std::string errno_text(int error) {
    return std::generic_category().message(error);
}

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
        Result<int> exit_code = processes_->run(argv, options);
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
    std::unique_ptr<Processes> processes_ = make_processes();
};

// Starts a program that nobody waits for long: a shell starts it in the background and waits
// for it, and the shell is ended once `grace` has passed, so that the program then belongs to no
// process of ours (never a zombie of ours, whatever the host does meanwhile, a start again
// included). The shell's exit is the program's. Neither holds a descriptor of ours above the
// standard streams, which are the null device.
constexpr const char* kStartDetachedScript =
    "command -v \"$0\" >/dev/null 2>&1 || exit 127\n"
    "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 &\n"
    "wait $!\n";

// Whether the child ends within `limit`, left unreaped: a pidfd becomes readable when it ends.
// Without one (a kernel before 5.3) its state is looked at every 20 ms.
bool ends_within(pid_t child, std::chrono::milliseconds limit) {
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

// A failure to start, and an exit within `grace` other than 0, are reported; a program that
// still runs then has started.
Result<void> start_detached(const std::vector<std::string>& argv, std::chrono::milliseconds grace) {
    std::vector<std::string> command = {"/bin/sh", "-c", kStartDetachedScript};
    command.insert(command.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (std::string& arg : command) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The web engine's descriptors, many not close-on-exec, are not for the opener.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t shell = -1;
    const int spawn_error = posix_spawn(&shell, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawn_error != 0)
        return fail(errno_text(spawn_error));
    const bool ended = ends_within(shell, grace);
    if (!ended)
        kill(shell, SIGKILL);
    int status = 0;
    while (waitpid(shell, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) == 0)
        return {};
    if (WEXITSTATUS(status) == 127)
        return fail(argv.front() + ": " + errno_text(ENOENT));
    return fail(argv.front() + " failed with exit status " + std::to_string(WEXITSTATUS(status)));
}

// Debian's xdg-open returns only when the handler it started ends (a browser: when the user
// closes it), and fails at once (exit 3: no handler for the address, 4: the handler failed): it is
// waited for only that long.
constexpr std::chrono::milliseconds kOpenerFailsWithin{2000};

class XdgOpener final : public UrlOpener {
  public:
    Result<void> open_url(const std::string& url) override {
        return start_detached({"xdg-open", url}, kOpenerFailsWithin);
    }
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

std::unique_ptr<Clipboard> make_clipboard() {
    return std::make_unique<ClipboardTool>();
}

std::unique_ptr<UrlOpener> make_url_opener() {
    return std::make_unique<XdgOpener>();
}

std::unique_ptr<SecretStore> make_secret_store() {
    return std::make_unique<LibsecretStore>();
}

}  // namespace corvane
