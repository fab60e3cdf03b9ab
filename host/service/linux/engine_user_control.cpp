#include "service/linux/engine_user_control.h"

#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes/proc_file.h"

namespace corvane {
namespace {

// The ids of the processes whose real or effective uid is `uid`.
std::vector<pid_t> processes_of(std::uint32_t uid) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(name));
        if (const std::optional<ProcessUids> uids = process_uids(pid);
            uids && (uids->real == uid || uids->effective == uid))
            found.push_back(static_cast<pid_t>(pid));
    }
    return found;
}

}  // namespace

bool EngineUserControl::terminate(std::uint32_t pid, ProcessStartTime started) {
    const bool ended = inner_.terminate(pid, started);
    end_engine_user();
    return ended;
}

bool EngineUserControl::terminate_elevated(std::uint32_t pid, ProcessStartTime started) {
    const bool ended = inner_.terminate_elevated(pid, started);
    end_engine_user();
    return ended;
}

void EngineUserControl::end_engine_user() {
    // The account is a system user of the service's own, never root: nothing else runs as it.
    if (engine_uid_ == 0)
        return;
    for (int round = 0; round < 10; ++round) {
        const std::vector<pid_t> left = processes_of(engine_uid_);
        if (left.empty())
            return;
        for (const pid_t pid : left) ::kill(pid, SIGKILL);
    }
}

}  // namespace corvane
