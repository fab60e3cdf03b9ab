// corvane-engine-service: the root daemon that starts and stops the engine for local users,
// so that connecting asks for no administrator password and the engine never runs as root.
//
//   corvane-engine-service [--socket PATH] [--state-dir DIR] [--engine-dir DIR] [--engine PATH]
//   corvane-engine-service --end-engine [--state-dir DIR]     (the package's removal)
//   corvane-engine-service --check-config FILE [--engine-dir DIR]
//       the service's policy on a file: 0 and the configuration the engine would be given on
//       the output, 1 and the refusal on the error stream, 2 when unreadable or not JSON
//
// Only root starts it, so its options are root's; even so an --engine file must pass the same
// checks as the fixed ones (root's own, nobody else may change it or a folder above it).

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

#include "core/connection/owning_connection.h"
#include "core/connection/system_change_watch.h"
#include "core/engine/check_config_command.h"
#include "core/engine/controller.h"
#include "core/engine/locator.h"
#include "platform/platform.h"
#include "platform/service_link/local_socket.h"
#include "service/engine_service.h"
#include "service/linux/engine_launcher.h"
#include "service/linux/engine_process.h"
#include "service/linux/engine_user_control.h"
#include "service/linux/nft_firewall.h"
#include "service/linux/polkit_authority.h"

namespace corvane {
namespace {

struct Options {
    fs::path socket = "/run/corvane/engine.sock";
    // The service's own files: the engine record, its configuration, who started it. Root only.
    fs::path state_dir = "/var/lib/corvane";
    // The engine's working folder, its user's alone.
    fs::path engine_dir = "/var/lib/corvane-engine";
    std::optional<fs::path> engine;
    bool end_engine = false;
    std::optional<fs::path> check_config;
};

// Where a packager or the administrator puts sing-box; the first that is there is taken.
const fs::path kEnginePaths[] = {
    "/usr/lib/corvane/binaries/sing-box",
    "/usr/lib/corvane/binaries/sing-box-x86_64-unknown-linux-gnu",
    "/usr/bin/sing-box",
    "/usr/local/bin/sing-box",
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--socket" && has_value)
            options.socket = argv[++i];
        else if (arg == "--state-dir" && has_value)
            options.state_dir = argv[++i];
        else if (arg == "--engine-dir" && has_value)
            options.engine_dir = argv[++i];
        else if (arg == "--engine" && has_value)
            options.engine = fs::path(argv[++i]);
        else if (arg == "--end-engine")
            options.end_engine = true;
        else if (arg == "--check-config" && has_value)
            options.check_config = fs::path(argv[++i]);
        else
            return std::nullopt;
    }
    for (const fs::path* path : {&options.socket, &options.state_dir, &options.engine_dir}) {
        if (!path->is_absolute())
            return std::nullopt;
    }
    return options;
}

// Looked up at every start: an engine installed after the service started is found, and one
// that has become writable by someone else since is refused.
Result<fs::path> find_engine(const Options& options) {
    if (options.engine)
        return root_owned_file(*options.engine);
    std::optional<std::string> refused;
    for (const fs::path& candidate : kEnginePaths) {
        std::error_code ec;
        if (!fs::exists(candidate, ec))
            continue;
        Result<fs::path> checked = root_owned_file(candidate);
        if (checked.ok())
            return checked;
        refused = checked.error();
    }
    return fail(refused.value_or(kEngineNotFound));
}

class SessionHandler final : public PeerHandler {
  public:
    explicit SessionHandler(std::shared_ptr<ServiceSession> session)
        : session_(std::move(session)) {}
    bool received(std::string_view bytes) override { return session_->feed(bytes); }
    void closed() override { session_->close(); }

  private:
    std::shared_ptr<ServiceSession> session_;
};

int serve(const Options& options) {
    NativePlatform platform = make_native_platform(ElevationOptions{true, {}});
    RestrictedLauncher launcher(options.engine_dir);
    // Without the engine's account nothing starts anyway; its processes end with each engine.
    const Result<SystemUser> engine_user = find_system_user(kEngineUser);
    EngineUserControl process_control(*platform.process_control,
                                      engine_user.ok() ? engine_user.value().uid : 0);
    EngineEnvironment environment{*platform.folders, launcher, process_control,
                                  platform.engine_names};
    environment.state_dir = options.state_dir;
    environment.find_engine = [options] { return find_engine(options); };
    environment.engine_config = options.engine_dir / "singbox.json";
    EngineController engine(environment);
    if (options.end_engine) {
        engine.adopt_recorded_engine();
        const Result<std::string> stopped = engine.stop();
        std::error_code ignored;
        fs::remove(options.state_dir / "owner", ignored);
        // The package goes: no block may outlive it.
        NftFirewall firewall;
        const Result<void> lifted = firewall.unblock();
        fs::remove(options.state_dir / "block.json", ignored);
        if (!lifted.ok())
            std::cerr << lifted.error() << "\n";
        if (!stopped.ok()) {
            std::cerr << stopped.error() << "\n";
            return 1;
        }
        return lifted.ok() ? 0 : 1;
    }
    if (Result<void> made = create_private_directories(options.state_dir); !made.ok()) {
        std::cerr << options.state_dir.string() << ": " << made.error() << "\n";
        return 1;
    }

    Result<std::unique_ptr<LocalServer>> server = listen_local(options.socket);
    if (!server.ok()) {
        std::cerr << options.socket.string() << ": " << server.error() << "\n";
        return 1;
    }

    OwningConnection connection(engine, platform.loopback_http.get(), wall_clock_ms, {},
                                CORVANE_PROBE_URL);
    PolkitAuthority authority(*platform.processes);
    EngineService service(connection, authority, options.state_dir / "owner");
    NftFirewall firewall;
    service.keep_blocks(firewall, options.state_dir / "block.json");
    service.open();
    // The engine is this daemon's, so the checks after sleep and changes of network are too.
    const SystemChangeWatch system_changes(connection);

    // The ending signals are taken by one thread, which stops the server's loop.
    std::thread signals([&server] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        int signal = 0;
        sigwait(&set, &signal);
        server.value()->stop();
    });
    server.value()->set_reserved(
        [&service](std::uint32_t uid) { return service.owns_engine(std::to_string(uid)); });
    server.value()->run([&service](const PeerIdentity& peer, std::shared_ptr<PeerChannel> channel) {
        Caller caller{peer.pid, peer.process_start, std::to_string(peer.uid), peer.uid == 0};
        return std::make_unique<SessionHandler>(service.open_session(
            std::move(caller),
            [channel = std::move(channel)](std::string line) { channel->send(std::move(line)); }));
    });
    // Stopped by a signal. The engine keeps running: a service started again adopts it.
    service.shutdown();
    if (signals.joinable()) {
        pthread_kill(signals.native_handle(), SIGTERM);
        signals.join();
    }
    return 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    const std::optional<corvane::Options> options = corvane::parse(argc, argv);
    if (!options) {
        std::cerr << "usage: corvane-engine-service [--socket PATH] [--state-dir DIR] "
                     "[--engine-dir DIR] [--engine PATH] | --end-engine [--state-dir DIR] | "
                     "--check-config FILE [--engine-dir DIR]\n";
        return 2;
    }
    // Anyone may check a file: it reads that file only and starts nothing.
    if (options->check_config)
        return corvane::check_config_file(*options->check_config, options->engine_dir, std::cout,
                                          std::cerr);
    if (geteuid() != 0) {
        std::cerr << "corvane-engine-service runs as root: it starts the engine as "
                  << corvane::kEngineUser << "\n";
        return 1;
    }
    umask(077);
    // Before any thread exists, so every thread has them blocked and sigwait takes them.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return corvane::serve(*options);
}
