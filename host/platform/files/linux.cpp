// Linux: the XDG folders, and owner-only files and folders: created with the narrow mode and set to
// it explicitly, since the umask can only narrow the mode given at creation, never make it exact.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files/files.h"

namespace corvane {
namespace {

constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kPrivateFile = 0600;

Error errno_failure(int error) {
    return fail(std::generic_category().message(error));
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

Result<void> create_private_directories(const fs::path& dir) {
    // The missing folders, outermost first.
    std::vector<fs::path> missing;
    struct stat info {};
    for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
        if (stat(at.c_str(), &info) == 0)
            break;
        if (errno != ENOENT)
            return errno_failure(errno);
        missing.push_back(at);
        if (at == at.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (mkdir(it->c_str(), kPrivateFolder) != 0) {
            if (errno != EEXIST)  // made meanwhile by someone else: it is checked below
                return errno_failure(errno);
            continue;
        }
        if (chmod(it->c_str(), kPrivateFolder) != 0)
            return errno_failure(errno);
    }
    if (stat(dir.c_str(), &info) != 0)
        return errno_failure(errno);
    if (!S_ISDIR(info.st_mode))
        return errno_failure(ENOTDIR);
    // A folder an older version left wider is narrowed; one of another owner is left as it is.
    if ((info.st_mode & 07777) != kPrivateFolder && info.st_uid == geteuid() &&
        chmod(dir.c_str(), kPrivateFolder) != 0) {
        return errno_failure(errno);
    }
    return {};
}

namespace {

enum class Flush { ToDisk, No };

Result<void> write_private(const fs::path& path, std::string_view bytes, Flush flush) {
    std::string temporary = path.string() + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return errno_failure(errno);
    int error = 0;
    // On disk before the rename: after a power loss the name must not lead to an empty file.
    if (fchmod(fd, kPrivateFile) != 0 || !write_all(fd, bytes) ||
        (flush == Flush::ToDisk && fsync(fd) != 0))
        error = errno != 0 ? errno : EIO;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        unlink(temporary.c_str());
        return errno_failure(error);
    }
    if (flush == Flush::No)
        return {};
    // And the rename itself, which lives in the folder.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno_failure(errno);
    error = fsync(dir) != 0 ? errno : 0;
    close(dir);
    if (error != 0)
        return errno_failure(error);
    return {};
}

}  // namespace

Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
    return write_private(path, bytes, Flush::ToDisk);
}

Result<void> write_private_boot_file(const fs::path& path, std::string_view bytes) {
    return write_private(path, bytes, Flush::No);
}

namespace {

class XdgFolders final : public KnownFolders {
  public:
    Result<fs::path> roaming_app_data() override {
        if (const char* data_home = std::getenv("XDG_DATA_HOME");
            data_home != nullptr && fs::path(data_home).is_absolute()) {
            return fs::path(data_home);
        }
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            return fail("could not determine the home directory: HOME is not set");
        }
        return fs::path(home) / ".local" / "share";
    }

    Result<fs::path> local_app_data() override {
        if (const char* cache_home = std::getenv("XDG_CACHE_HOME");
            cache_home != nullptr && fs::path(cache_home).is_absolute()) {
            return fs::path(cache_home);
        }
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            return fail("could not determine the home directory: HOME is not set");
        }
        return fs::path(home) / ".cache";
    }

    // Installed as <prefix>/bin/corvane with its resources in <prefix>/lib/corvane; in a build
    // tree the resources sit beside the executable.
    Result<fs::path> resource_dir() override {
        Result<fs::path> exe_dir = executable_dir();
        if (!exe_dir.ok())
            return exe_dir;
        const fs::path installed = exe_dir.value().parent_path() / "lib" / "corvane";
        std::error_code ec;
        if (exe_dir.value().filename() == "bin" && fs::is_directory(installed, ec)) {
            return installed;
        }
        return exe_dir;
    }

    Result<fs::path> executable_dir() override {
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec)
            return fail(ec.message());
        return exe.parent_path();
    }
};

}  // namespace

std::unique_ptr<KnownFolders> make_known_folders() {
    return std::make_unique<XdgFolders>();
}

}  // namespace corvane
