#pragma once
// Which connection the program uses: the engine service whenever its socket answers (no
// elevation prompt, the engine runs with network rights only), otherwise its own worker that
// launches the engine through the elevated script (a build tree, the demo, a machine without the
// service).

#include <memory>
#include <string>

#include "core/connection/connection.h"
#include "core/engine/controller.h"
#include "platform/platform.h"

namespace corvane {

struct ChosenConnection {
    // Only without the service: the engine this program launches itself.
    std::unique_ptr<EngineController> engine;
    std::unique_ptr<Connection> connection;
    bool through_service = false;
};

// The platform outlives what is returned.
// `probe_url` is what the delay fetches through the tunnel when this program runs the engine.
ChosenConnection choose_connection(NativePlatform& platform, const std::string& probe_url);

}  // namespace corvane
