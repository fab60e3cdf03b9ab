// The instance lock on Linux: flock on an owner-only file. The lock belongs to the open file, so
// it lasts as long as the descriptor, across exec when the descriptor is kept open, and goes with
// the process however it ends.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/instance_lock/instance_lock.h"
#include "platform/platform.h"

namespace corvane {
namespace {

constexpr const char* kInheritedLockVariable = "CORVANE_INSTANCE_LOCK_FD";

int held_fd = -1;
std::string held_path;

Error errno_failure(const std::string& what, int error) {
    return fail(what + ": " + std::generic_category().message(error));
}

// A folder fit for the lock: a real folder (no link), this user's, no one else's to enter.
bool is_private_folder(const fs::path& folder) {
    struct stat info {};
    return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & 077) == 0;
}

// A descriptor the previous image of this process left open for us, when it names this lock.
void adopt_inherited(const std::string& path) {
    const char* value = std::getenv(kInheritedLockVariable);
    if (value == nullptr)
        return;
    int fd = -1;
    const char* end = value + std::strlen(value);
    const auto [stop, error] = std::from_chars(value, end, fd);
    unsetenv(kInheritedLockVariable);
    struct stat inherited {};
    struct stat named {};
    if (error != std::errc() || stop != end || fd <= STDERR_FILENO || fstat(fd, &inherited) != 0 ||
        lstat(path.c_str(), &named) != 0 || inherited.st_dev != named.st_dev ||
        inherited.st_ino != named.st_ino) {
        return;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    held_fd = fd;
    held_path = path;
}

}  // namespace

Result<fs::path> instance_folder(const fs::path& config_dir) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && fs::path(runtime).is_absolute() && is_private_folder(runtime)) {
        return fs::path(runtime);
    }
    if (Result<void> made = create_private_directories(config_dir); !made.ok())
        return fail(made.error());
    if (!is_private_folder(config_dir))
        return fail(config_dir.string() + ": " + std::generic_category().message(EPERM));
    return config_dir;
}

Result<InstanceLock> take_instance_lock(const fs::path& folder, const std::string& name) {
    const std::string path = (folder / (name + ".lock")).string();
    if (held_fd < 0)
        adopt_inherited(path);
    if (held_fd >= 0 && held_path == path)
        return InstanceLock::Taken;

    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno_failure(path, errno);
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        close(fd);
        return errno_failure(path, EPERM);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        if (error == EWOULDBLOCK)
            return InstanceLock::HeldElsewhere;
        return errno_failure(path, error);
    }
    if (held_fd >= 0)
        close(held_fd);
    held_fd = fd;
    held_path = path;
    return InstanceLock::Taken;
}

void keep_instance_lock_across_exec(bool keep) {
    if (held_fd < 0)
        return;
    if (!keep) {
        fcntl(held_fd, F_SETFD, FD_CLOEXEC);
        unsetenv(kInheritedLockVariable);
        return;
    }
    fcntl(held_fd, F_SETFD, 0);
    setenv(kInheritedLockVariable, std::to_string(held_fd).c_str(), 1);
}

bool local_peer_is_this_user(std::intptr_t descriptor) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    return getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           peer.uid == geteuid();
}

}  // namespace corvane
