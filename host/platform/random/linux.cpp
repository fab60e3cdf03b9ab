// Linux: getrandom.

#include <sys/random.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/random/random.h"

namespace corvane {

Result<std::string> secure_random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t filled = 0; filled < count;) {
        // A large request may be filled only in part, so each pass asks for the rest: with 256 of
        // 300 bytes filled, 44 more go in at offset 256.
        const ssize_t n = getrandom(bytes.data() + filled, count - filled, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(std::generic_category().message(errno));
        filled += static_cast<std::size_t>(n);
    }
    return bytes;
}

}  // namespace corvane
