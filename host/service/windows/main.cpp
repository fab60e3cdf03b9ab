// corvane-engine-service.exe: the engine service on Windows, "CorvaneEngine", run by the service
// manager as LocalSystem. It starts and stops sing-box for the users' programs over the pipe
// \\.\pipe\com.halvorn.corvane.engine, so that a connect needs no UAC prompt.
//
//   corvane-engine-service.exe               run as the service (the service manager does this)
//   corvane-engine-service.exe --install     register it (automatic start) and start it
//   corvane-engine-service.exe --uninstall   stop it, end its engine, remove it
//   corvane-engine-service.exe --check-config FILE
//                                            the service's policy on a file (0 accepted, with the
//                                            configuration the engine gets; 1 refused; 2
//                                            unreadable)
//
// --name, --pipe and --folder give another service name, pipe and data folder; --install writes
// them into the registration. Only tests use them, so that a test's service never meets an
// installed one.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/connection/owning_connection.h"
#include "core/connection/system_change_watch.h"
#include "core/engine/check_config_command.h"
#include "core/engine/controller.h"
#include "core/engine/locator.h"
#include "core/engine/log.h"
#include "core/engine/record.h"
#include "platform/platform.h"
#include "platform/service_link/pipe.h"
#include "platform/service_link/service_manager.h"
#include "platform/win32/command_line.h"
#include "platform/win32/text.h"
#include "service/engine_service.h"
#include "service/windows/engine_launcher.h"
#include "service/windows/local_users_authority.h"
#include "service/windows/pipe_listener.h"
#include "service/windows/service_folder.h"
#include "service/windows/service_host.h"
#include "service/windows/wfp_firewall.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDisplayName = "Corvane Engine";
constexpr const char* kDescription =
    "Запускает и останавливает sing-box для Corvane, чтобы подключение не требовало запроса UAC.";

struct Options {
    enum class Action { Serve, Install, Uninstall, CheckConfig } action = Action::Serve;
    std::string name = kEngineServiceName;
    std::string pipe = kEnginePipeName;
    std::optional<fs::path> folder;
    fs::path config_file;
};

std::optional<Options> parse_options(int argc, wchar_t** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = to_utf8(argv[i]);
        const bool has_value = i + 1 < argc;
        if (arg == "--install") {
            options.action = Options::Action::Install;
        } else if (arg == "--uninstall") {
            options.action = Options::Action::Uninstall;
        } else if (arg == "--name" && has_value) {
            options.name = to_utf8(argv[++i]);
        } else if (arg == "--pipe" && has_value) {
            options.pipe = to_utf8(argv[++i]);
        } else if (arg == "--check-config" && has_value) {
            options.action = Options::Action::CheckConfig;
            options.config_file = fs::path(argv[++i]);
        } else if (arg == "--folder" && has_value) {
            options.folder = fs::path(argv[++i]);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

fs::path own_executable() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return fs::path(path);
}

// The engine is found here alone: beside the service, where only administrators may write.
class InstallFolders final : public KnownFolders {
  public:
    explicit InstallFolders(fs::path dir) : dir_(std::move(dir)) {}
    Result<fs::path> roaming_app_data() override { return fail(kServiceNotRunning); }
    Result<fs::path> local_app_data() override { return fail(kServiceNotRunning); }
    Result<fs::path> resource_dir() override { return dir_; }
    Result<fs::path> executable_dir() override { return dir_; }

  private:
    fs::path dir_;
};

class Session final : public PipeSession {
  public:
    explicit Session(std::shared_ptr<ServiceSession> session) : session_(std::move(session)) {}
    bool feed(std::string_view bytes) override { return session_->feed(bytes); }
    void close() override { session_->close(); }

  private:
    std::shared_ptr<ServiceSession> session_;
};

// Where the service manager's sleep and resume go: to the connection while one serves.
struct PowerSignal {
    std::mutex mutex;
    Connection* connection = nullptr;

    void tell(bool resumed) {
        std::lock_guard lock(mutex);
        if (connection != nullptr)
            connection->notice(resumed ? SystemChange::Resumed : SystemChange::Suspending);
    }

    // Routes to `to` for as long as it lives, however the service's work ends.
    class Route {
      public:
        Route(PowerSignal& signal, Connection& to) : signal_(signal) { set(&to); }
        ~Route() { set(nullptr); }
        Route(const Route&) = delete;
        Route& operator=(const Route&) = delete;

      private:
        void set(Connection* to) {
            std::lock_guard lock(signal_.mutex);
            signal_.connection = to;
        }
        PowerSignal& signal_;
    };
};

// What the stop request reaches: it may come before the listener exists.
struct StopSignal {
    std::mutex mutex;
    bool asked = false;
    PipeListener* listener = nullptr;

    void stop() {
        std::lock_guard lock(mutex);
        asked = true;
        if (listener != nullptr)
            listener->stop();
    }
};

Result<void> serve(const Options& options, const std::function<void()>& ready, StopSignal& stop,
                   PowerSignal& power) {
    const fs::path install_dir = own_executable().parent_path();
    Result<fs::path> folder = options.folder
                                  ? Result<fs::path>(*options.folder)
                                  : Result<fs::path>(default_service_folder(install_dir));
    if (!folder)
        return fail(folder.error());
    if (const Result<void> prepared = prepare_service_folder(folder.value()); !prepared)
        return prepared;

    ServiceEngineRunner runner(service_engine_path(install_dir));
    // An engine that outlived the service before this one (its job could not hold it) is put in
    // this one's job; the controller then takes it over from the record.
    if (const std::optional<EngineRecord> recorded =
            read_engine_record(folder.value() / kEngineRecordName)) {
        runner.adopt(recorded->pid, recorded->identity.started, folder.value() / kEngineLogName);
    }
    InstallFolders folders(install_dir);
    NativePlatform platform = make_native_platform();
    EngineController manager(
        {folders, runner, runner, platform.engine_names, folder.value(), [&install_dir] {
             // The installed engine or none: never the program's wider search.
             const fs::path engine = service_engine_path(install_dir);
             std::error_code ec;
             return fs::exists(engine, ec) ? Result<fs::path>(engine) : fail(kEngineNotFound);
         }});
    OwningConnection connection(manager, platform.loopback_http.get(), wall_clock_ms, {},
                                CORVANE_PROBE_URL);
    LocalUsers authority;
    EngineService service(connection, authority, folder.value() / "owner.json");
    WfpFirewall firewall(service_engine_path(install_dir));
    service.keep_blocks(firewall, folder.value() / "block.json");
    service.open();
    // The engine is this service's, so the checks after sleep and changes of network are too;
    // sleep and resume come from the service manager.
    const SystemChangeWatch system_changes(connection, SystemChangeWatch::Power::FromElsewhere);
    const PowerSignal::Route power_route(power, connection);

    Result<std::unique_ptr<PipeServer>> server = PipeServer::create(options.pipe);
    if (!server) {
        service.shutdown();
        return fail(server.error());
    }
    PipeListener listener(
        *server.value(),
        [&service](const PipeCaller& caller,
                   std::function<void(std::string)> send) -> std::shared_ptr<PipeSession> {
            if (!caller.interactive && !caller.administrator)
                return nullptr;
            return std::make_shared<Session>(service.open_session(
                Caller{caller.pid, caller.process_start, caller.sid, caller.administrator},
                std::move(send)));
        });
    listener.set_reserved(
        [&service](const PipeCaller& caller) { return service.owns_engine(caller.sid); });
    {
        std::lock_guard lock(stop.mutex);
        stop.listener = &listener;
        if (stop.asked)
            listener.stop();
    }
    ready();
    const Result<void> served = listener.run();
    {
        std::lock_guard lock(stop.mutex);
        stop.listener = nullptr;
    }
    listener.stop();
    // The engine ends with the service: it would anyway, with the job, and this way its record
    // goes too. (Before the service's shutdown, which ends the connection's threads.)
    connection.stop_for_exit();
    service.shutdown();
    return served;
}

int report(const Result<void>& result) {
    if (result)
        return 0;
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
}

int install(const Options& options) {
    std::vector<std::string> argv{to_utf8(own_executable().wstring())};
    if (options.name != kEngineServiceName)
        argv.insert(argv.end(), {"--name", options.name});
    if (options.pipe != kEnginePipeName)
        argv.insert(argv.end(), {"--pipe", options.pipe});
    if (options.folder)
        argv.insert(argv.end(), {"--folder", to_utf8(options.folder->wstring())});
    // Display names are unique too: a service under another name shows that name.
    const std::string display =
        options.name == kEngineServiceName ? std::string(kDisplayName) : options.name;
    const ServiceDefinition definition{options.name, display, kDescription,
                                       build_windows_command_line(argv)};
    // The folder is made here, by the installer's elevated run, where no user may make it first;
    // a foreign one found there stops the install with its reason.
    const fs::path folder =
        options.folder ? *options.folder : default_service_folder(own_executable().parent_path());
    if (const Result<void> prepared = prepare_service_folder(folder); !prepared)
        return report(prepared);
    if (const Result<void> installed = install_service(definition); !installed)
        return report(installed);
    // A service manager that is itself still starting (right after the system's start, or
    // Wine's first boot of a prefix) may not know the new service yet or may time its start
    // out: asked again for a minute before giving up.
    Result<void> started = start_service(options.name, 30s);
    for (int attempt = 0; !started && attempt < 15; ++attempt) {
        Sleep(2000);
        started = start_service(options.name, 30s);
    }
    return report(started);
}

// The service's policy on a file, shown with the state files in the service's folder.
int check_config(const Options& options) {
    const fs::path folder =
        options.folder ? *options.folder : default_service_folder(own_executable().parent_path());
    return check_config_file(options.config_file, folder, std::cout, std::cerr);
}

int uninstall(const Options& options) {
    // Stopping ends the engine; one left over (from a service that could not stop it) is ended
    // by its executable, which only this installation runs.
    const Result<void> stopped = stop_service(options.name, 30s);
    ServiceEngineRunner runner(service_engine_path(own_executable().parent_path()));
    for (const ProcessControl::Found& engine :
         runner.find_engines(service_engine_path(own_executable().parent_path()), {})) {
        runner.terminate(engine.pid, engine.started);
    }
    // No block may outlive the program: the service leaves its filters in place when it stops.
    // A platform without the filtering engine (Wine) has none to lift, and the removal goes on.
    const Result<void> lifted =
        WfpFirewall(service_engine_path(own_executable().parent_path())).unblock();
    if (!lifted)
        std::fprintf(stderr, "%s\n", lifted.error().c_str());
    if (!stopped)
        return report(stopped);
    if (const Result<void> removed = remove_service(options.name, 30s); !removed)
        return report(removed);
    // The last configuration holds the account's proxy credentials: it goes with the service.
    const fs::path folder =
        options.folder ? *options.folder : default_service_folder(own_executable().parent_path());
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}

}  // namespace
}  // namespace corvane

int wmain(int argc, wchar_t** argv) {
    using namespace corvane;
    const std::optional<Options> options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: corvane-engine-service [--install | --uninstall] [--name NAME] "
                     "[--pipe PIPE] [--folder FOLDER] | --check-config FILE [--folder FOLDER]\n");
        return 2;
    }
    switch (options->action) {
        case Options::Action::Install:
            return install(*options);
        case Options::Action::Uninstall:
            return uninstall(*options);
        case Options::Action::CheckConfig:
            return check_config(*options);
        case Options::Action::Serve:
            break;
    }
    StopSignal stop;
    PowerSignal power;
    return report(run_as_service(
        options->name,
        {[&](const std::function<void()>& ready) { return serve(*options, ready, stop, power); },
         [&] { stop.stop(); }, [&](bool resumed) { power.tell(resumed); }}));
}
