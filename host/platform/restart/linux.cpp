// Linux: the process replaces its own image with execv, keeping its id, and hands the web
// engine's processes of the run that ended to the new image for reaping.

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_lock/instance_lock.h"
#include "platform/restart/restart.h"

namespace corvane {
namespace {

// The previous image's children, handed over for reaping.
constexpr const char* kChildrenVariable = "CORVANE_CHILDREN_TO_REAP";

// This process's children now: the web engine's processes of a run that has just ended. They end
// only once their channels to us close, which is at the exec; nobody in the new image would wait
// for them (two zombies more per switch otherwise).
std::string children_of_this_process() {
    std::string list;
    const std::string self = std::to_string(getpid());
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(
             "/proc", std::filesystem::directory_options::skip_permission_denied)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        const std::string stat{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        const std::size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(name_end + 1));
        std::string state;
        std::string parent;
        fields >> state >> parent;
        if (parent == self)
            list += (list.empty() ? "" : ",") + name;
    }
    return list;
}

}  // namespace

void reap_children_of_previous_image() {
    const char* value = std::getenv(kChildrenVariable);
    if (value == nullptr)
        return;
    std::vector<pid_t> children;
    std::istringstream list(value);
    for (std::string pid; std::getline(list, pid, ',');) {
        if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos)
            children.push_back(static_cast<pid_t>(std::stol(pid)));
    }
    unsetenv(kChildrenVariable);
    if (children.empty())
        return;
    std::thread([children] {
        for (const pid_t child : children) {
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }).detach();
}

Result<void> restart_as(const std::filesystem::path& program) {
    // Ended already, or ending at the exec: the new image reaps them.
    if (const std::string children = children_of_this_process(); !children.empty())
        setenv(kChildrenVariable, children.c_str(), 1);
    // Whatever this run left open (the web engine's sockets and shared memory, the tray's X11
    // connection) must not live on in the new image.
    syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    // Except the instance lock: no other launch may slip in while the image is replaced.
    keep_instance_lock_across_exec(true);
    // No arguments: the user's start options belonged to the first start, and the new image
    // reads its mode from its environment alone.
    std::string program_name = program.filename().string();
    char* const argv[] = {program_name.data(), nullptr};
    execv(program.c_str(), argv);
    const int error = errno;
    keep_instance_lock_across_exec(false);
    unsetenv(kChildrenVariable);
    return fail(std::strerror(error));
}

}  // namespace corvane
