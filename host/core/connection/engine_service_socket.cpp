#include "core/connection/engine_service_socket.h"

#include <cstdlib>

namespace corvane {

std::filesystem::path engine_service_socket() {
#ifdef CORVANE_TEST_HOOKS
    if (const char* path = std::getenv("CORVANE_ENGINE_SOCKET"); path != nullptr && *path != '\0')
        return path;
#endif
    return kDefaultEngineSocket;
}

}  // namespace corvane
