#include "core/connection/choose_connection.h"

#include "base/app_identity.h"
#include "core/connection/owning_connection.h"
#include "core/connection/service_client_connection.h"
#include "platform/service_link/local_socket.h"
#ifdef _WIN32
#include "platform/service_link/service_client.h"
#endif

namespace corvane {

namespace {

// The way to the service: on Windows its pipe, opened only when the pipe's server is the
// service the service manager runs (a process that took the name gets nothing).
ServiceClientConnection::Connect service_connector() {
#ifdef _WIN32
    return [] { return connect_engine_service(); };
#else
    const fs::path socket = engine_service_socket();
    return [socket] { return connect_local(socket); };
#endif
}

}  // namespace

ChosenConnection choose_connection(NativePlatform& platform, const std::string& probe_url) {
    ChosenConnection made;
    ServiceClientConnection::Connect connect = service_connector();
    if (connect().ok()) {
        KnownFolders& folders = *platform.folders;
        made.connection =
            std::make_unique<ServiceClientConnection>(connect, [&folders]() -> Result<fs::path> {
                const Result<fs::path> base = folders.roaming_app_data();
                if (!base.ok())
                    return base;
                const fs::path dir = base.value() / kAppIdentifier / "config";
                if (Result<void> made_dir = create_private_directories(dir); !made_dir.ok())
                    return fail(made_dir.error());
                return dir;
            });
        made.through_service = true;
        return made;
    }
    made.engine = std::make_unique<EngineController>(EngineEnvironment{
        *platform.folders, *platform.launcher, *platform.process_control, platform.engine_names});
    made.connection = std::make_unique<OwningConnection>(
        *made.engine, platform.loopback_http.get(), wall_clock_ms, ConnectionTiming{}, probe_url);
    return made;
}

}  // namespace corvane
