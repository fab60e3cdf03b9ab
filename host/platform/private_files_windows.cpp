// Windows has no mode bits: a new file or folder takes the access list of the folder it is made
// in, and the roaming application-data folder is the user's own (the user, SYSTEM and the
// administrators). Nothing is narrowed here; what matters is that nothing widens it.

#include <cerrno>
#include <fstream>
#include <system_error>

#include "platform/platform.h"

namespace corvane {

Result<void> create_private_directories(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return fail(ec.message());
    return {};
}

namespace {

Error errno_failure() {
    return fail(std::generic_category().message(errno != 0 ? errno : EIO));
}

}  // namespace

Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return errno_failure();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out)
        return errno_failure();
    return {};
}

}  // namespace corvane
