/*
 * Tries the service's socket once and builds the matching connection; the choice holds for the
 * object returned.
 */
#include "core/program_connection.h"

#include "base/app_identity.h"
#include "core/connection_service.h"
#include "core/service_connection.h"
#include "platform/local_socket.h"

namespace corvane {

ProgramConnection make_program_connection(NativePlatform& platform) {
    ProgramConnection made;
    const fs::path socket = engine_service_socket();
    // Only a probe: the connection opens its own sockets through the function given below.
    if (connect_local(socket).ok()) {
        KnownFolders& folders = *platform.folders;
        made.connection = std::make_unique<ServiceConnection>(
            [socket] { return connect_local(socket); },
            [&folders]() -> Result<fs::path> {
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
    made.engine = std::make_unique<SingBoxManager>(EngineEnvironment{
        *platform.folders, *platform.launcher, *platform.process_control, platform.engine_names});
    made.connection =
        std::make_unique<ConnectionService>(*made.engine, platform.connect_timer.get());
    return made;
}

}  // namespace corvane
