#pragma once
// Which connection the program uses: the engine service whenever its socket answers (no
// elevation prompt, the engine runs with network rights only), otherwise its own worker that
// launches the engine through the elevated script (a build tree, the demo, a machine without the
// service).

#include <memory>

#include "core/connection.h"
#include "core/singbox.h"
#include "platform/platform.h"

namespace corvane {

struct ProgramConnection {
    // Only without the service: the engine this program launches itself.
    std::unique_ptr<SingBoxManager> engine;
    std::unique_ptr<Connection> connection;
    bool through_service = false;
};

// The platform outlives what is returned.
ProgramConnection make_program_connection(NativePlatform& platform);

}  // namespace corvane
