// Windows: BCryptGenRandom.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After <windows.h>, which it builds on:
#include <bcrypt.h>

#include <string>

#include "platform/random/random.h"

namespace corvane {

Result<std::string> secure_random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    // The null algorithm handle is valid here because the flag picks the system's preferred
    // generator, so no provider has to be opened or closed.
    const NTSTATUS status =
        BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                        static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // Error codes have the top bit set, hence negative.
    if (status < 0)
        return fail("the system's random source failed");
    return bytes;
}

}  // namespace corvane
