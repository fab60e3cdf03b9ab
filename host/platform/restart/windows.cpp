// Windows: a new process takes over; this one ends once it runs.

#include "platform/restart/restart.h"
#include "platform/win32/child.h"
#include "platform/win32/text.h"

namespace corvane {

void reap_children_of_previous_image() {}

Result<void> restart_as(const std::filesystem::path& program) {
    // The child's handles are released unwaited for: it outlives this process.
    Result<ChildProcess> started = ChildProcess::start({to_utf8(program.wstring())}, {});
    if (!started.ok())
        return fail(started.error());
    return {};
}

}  // namespace corvane
