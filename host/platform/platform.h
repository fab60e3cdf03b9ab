#pragma once
// What the host needs from the operating system, one small interface per capability. Each OS has
// one implementation file; tests substitute their own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

class KnownFolders {
  public:
    virtual ~KnownFolders() = default;
    // The user's roaming application-data folder (XDG data home on Linux).
    virtual Result<fs::path> roaming_app_data() = 0;
    // The user's local application-data folder, for what must stay on this machine and not
    // travel with a roaming profile, such as the web engine's cache (XDG cache home on Linux).
    virtual Result<fs::path> local_app_data() = 0;
    // Where the installed resources are; in a build tree, the executable's folder.
    virtual Result<fs::path> resource_dir() = 0;
    virtual Result<fs::path> executable_dir() = 0;
};

// Puts text on the system clipboard through the system's clipboard tool.
class Clipboard {
  public:
    virtual ~Clipboard() = default;
    // The text goes to the tool as UTF-8 bytes, unchanged; an empty text is no write at all.
    // Fails with the system's text when the tool can't be started or fed.
    virtual Result<void> copy_text(std::string_view utf8) = 0;
};

// Opens an address with the system's default handler.
class UrlOpener {
  public:
    virtual ~UrlOpener() = default;
    virtual Result<void> open_url(const std::string& url) = 0;
};

// Per-user protected storage (libsecret on Linux, Credential Manager on Windows) for small
// secrets such as the account key. Failures carry the system's text; nothing falls back to
// storing in the clear.
class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // The stored value, or an empty text when none is stored.
    virtual Result<std::string> read_secret(std::string_view name) = 0;
    // Stores the value; an empty value deletes what is stored.
    virtual Result<void> write_secret(std::string_view name, std::string_view value) = 0;
};

// Starting the program when the user logs in: an XDG autostart entry on Linux, a value under the
// user's Run key on Windows. One registration per user; writing it again replaces it.
class LoginItem {
  public:
    virtual ~LoginItem() = default;
    // Registers the absolute `executable` with `arguments` (plain texts, quoted here as the
    // system's format needs).
    virtual Result<void> register_program(const fs::path& executable,
                                          const std::vector<std::string>& arguments) = 0;
    // Removes the registration; none at all is no failure.
    virtual Result<void> unregister() = 0;
    // Whether the system would start the program at the next login.
    virtual Result<bool> is_registered() = 0;
};

// Files of the configuration folder hold the account's proxy credentials and may hold the
// account key: they are their owner's alone from the moment they exist, whatever the process's
// umask. On Linux a folder is 0700 (the configuration folder is narrowed to it even when an older
// version made it wider, and every parent created on the way is made so) and a file 0600; on
// Windows both take the access list of the user's own profile folder they lie in.
Result<void> create_private_directories(const fs::path& dir);
// Writes the whole file: a new owner-only file beside it, filled, then renamed over the old one,
// so that no reader, not even one that opened an older and wider file, sees the new contents.
Result<void> write_private_file(const fs::path& path, std::string_view bytes);
// The same for a file that means nothing once the machine restarts (the engine's configuration,
// rewritten at every connect, and its fresh log): not waited onto the disk, as no engine outlives
// a restart to read it. A connect waits for every millisecond of it.
Result<void> write_private_boot_file(const fs::path& path, std::string_view bytes);
// Bytes from the system's cryptographic random source, for secrets such as the engine's
// control-line password.
Result<std::string> secure_random_bytes(std::size_t count);

// What came back for one HTTP request.
struct HttpReply {
    int status = 0;
    std::string body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Plain HTTP/1.1 to a listener on 127.0.0.1: the engine's control line. Nothing here leaves the
// machine, so there is no name lookup and no TLS.
class LoopbackHttp {
  public:
    virtual ~LoopbackHttp() = default;
    // A TCP port on 127.0.0.1 that nothing listens on now, chosen by the system. Another program
    // may still take it before the engine does; the engine then says so in its log.
    virtual Result<std::uint16_t> free_port() = 0;
    // GET `target` (the path and query, already encoded) with these headers; the whole exchange
    // within `limit`. Fails with the system's text, "timed out", or the reason the reply could
    // not be read.
    virtual Result<HttpReply> get(std::uint16_t port, const std::string& target,
                                  const HttpHeaders& headers, std::chrono::milliseconds limit) = 0;

    // Told the body's bytes of a streamed reply as they come, and "" at least every
    // kStreamTick while none do; returning false ends the stream.
    using StreamBytes = std::function<bool(std::string_view)>;
    static constexpr std::chrono::milliseconds kStreamTick{200};
    // GET `target` and read its body as it comes, for as long as the engine keeps sending:
    // ends with success when `on_bytes` says so; fails with the system's text, "timed out" when
    // nothing came for `idle_limit`, "HTTP <status>" for a status other than 200, or "closed"
    // when the engine ended the reply.
    virtual Result<void> stream(std::uint16_t port, const std::string& target,
                                const HttpHeaders& headers, std::chrono::milliseconds idle_limit,
                                const StreamBytes& on_bytes) {
        (void)port, (void)target, (void)headers, (void)idle_limit, (void)on_bytes;
        return fail("streaming is not supported");
    }
};

// What the system says about sleep and the network. After a resume or a change of network the
// engine's tunnel may belong to a network that is gone, so the connection checks it.
enum class SystemChange { Suspending, Resumed, NetworkChanged };
// Called on the source's own thread; it must hand the change on and return.
using SystemChangeListener = std::function<void(SystemChange)>;

// Sleep and resume: logind's PrepareForSleep on the system bus (Linux), WM_POWERBROADCAST to a
// hidden window of its own (Windows). Tells nothing more once destroyed.
class PowerEvents {
  public:
    virtual ~PowerEvents() = default;
    // Begins listening on a thread of its own; fails with the system's text when there is nothing
    // to listen to (no system bus).
    virtual Result<void> start(SystemChangeListener listener) = 0;
};

// Network links and default routes coming and going: route netlink (Linux), the IP interface and
// route notifications (Windows). Tunnel devices, such as the engine's own, are not reported: the
// engine setting up its tunnel is no change of network. Tells nothing more once destroyed.
class NetworkChanges {
  public:
    virtual ~NetworkChanges() = default;
    virtual Result<void> start(SystemChangeListener listener) = 0;
};

std::unique_ptr<PowerEvents> make_power_events();
std::unique_ptr<NetworkChanges> make_network_changes();

// The engine's file names on this OS: the one that carries the target triple, and the plain one.
struct EngineNames {
    std::string with_triple;
    std::string plain;
};

struct NativePlatform {
    std::unique_ptr<Processes> processes;
    std::unique_ptr<ElevatedLauncher> launcher;
    std::unique_ptr<ProcessControl> process_control;
    std::unique_ptr<KnownFolders> folders;
    std::unique_ptr<Clipboard> clipboard;
    std::unique_ptr<UrlOpener> url_opener;
    std::unique_ptr<SecretStore> secrets;
    std::unique_ptr<LoginItem> login_item;
    std::unique_ptr<LoopbackHttp> loopback_http;
    EngineNames engine_names;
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

NativePlatform make_native_platform(const ElevationOptions& options = {});

}  // namespace corvane
