// The native platform, one implementation of each capability: the same assembly on every OS, with
// the engine's file names of this one.

#include "platform/platform.h"

namespace corvane {

NativePlatform make_native_platform(const ElevationOptions& options) {
    NativePlatform platform;
    platform.processes = make_processes();
    platform.launcher = make_elevated_launcher(options);
    platform.process_control = make_process_control(options);
    platform.folders = make_known_folders();
    platform.clipboard = make_clipboard();
    platform.url_opener = make_url_opener();
    platform.secrets = make_secret_store();
    platform.login_item = make_login_item();
    platform.loopback_http = make_loopback_http();
    platform.engine_names = native_engine_names();
    return platform;
}

}  // namespace corvane
