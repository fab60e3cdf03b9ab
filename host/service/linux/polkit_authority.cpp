#include "service/linux/polkit_authority.h"

namespace corvane {

bool PolkitAuthority::may_control(const Caller& caller) {
    if (caller.privileged)
        return true;
    // Without the start time polkit could be asked about a later process given the same id.
    if (caller.pid == 0 || caller.process_start == 0 || caller.user.empty())
        return false;
    const std::string subject =
        std::to_string(caller.pid) + "," + std::to_string(caller.process_start) + "," + caller.user;
    RunOptions quiet;
    quiet.discard_output = true;
    quiet.input = std::string();  // never the service's own standard input
    const Result<int> answer = processes_.run(
        {pkcheck_, "--action-id", kConnectAction, "--process", subject, "--allow-user-interaction"},
        quiet);
    return answer.ok() && answer.value() == 0;
}

}  // namespace corvane
