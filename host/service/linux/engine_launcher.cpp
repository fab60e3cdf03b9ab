#include "service/linux/engine_launcher.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/engine/log.h"
#include "service/linux/engine_process.h"

namespace corvane {

Result<int> RestrictedLauncher::launch_engine(const EngineLaunch& launch) {
    std::ifstream in(launch.config, std::ios::binary);
    if (!in)
        return fail("cannot read " + launch.config.string());
    std::string config{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    const Result<SystemUser> user = find_system_user(user_);
    if (!user.ok())
        return fail(user.error());
    if (Result<void> folder = prepare_user_folder(working_dir_, user.value()); !folder.ok())
        return fail(folder.error());

    RestrictedProgram program;
    program.executable = launch.engine;
    program.arguments = {"run", "-c", (working_dir_ / "singbox.json").string()};
    program.working_dir = working_dir_;
    program.file_name = "singbox.json";
    program.file_bytes = std::move(config);
    program.user = user.value();
    program.capabilities.assign(std::begin(kEngineCapabilities), std::end(kEngineCapabilities));
    // The log the controller made for this launch, in the service's own folder: the engine's
    // words reach the user who started it through the service, never through a shared file.
    program.output = launch.log_file;
    program.ended_with_code = kEngineEndedWithCode;
    program.ended_by_signal = kEngineEndedBySignal;
    const Result<std::uint32_t> pid = spawn_restricted(program);
    if (!pid.ok())
        return fail(pid.error());

    if (Result<void> written = write_private_file(launch.pid_file, std::to_string(pid.value()));
        !written.ok()) {
        // Unrecorded, the engine would run out of the service's reach.
        ::kill(static_cast<pid_t>(pid.value()), SIGKILL);
        return fail(written.error());
    }
    // Ready is for the control line to say, not for a pause here.
    return 0;
}

}  // namespace corvane
