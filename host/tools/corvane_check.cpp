// Starts the engine the way the desktop program does, reports what happened, and stops it again.
//   corvane_check [CONFIG.json]
// Without a file it hands the engine a minimal configuration.

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "core/engine/controller.h"
#include "platform/platform.h"

namespace {

constexpr const char* kMinimalConfig =
    R"({"log":{"level":"info"},"outbounds":[{"type":"direct","tag":"direct"}]})";

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane;
    std::string config = kMinimalConfig;
    if (argc > 1) {
        std::ifstream in(argv[1], std::ios::binary);
        // Exits with 2 before the engine is touched, so a script can tell an unreadable file from
        // a failed start or stop, which gives 1.
        if (!in) {
            std::cerr << "cannot read " << argv[1] << "\n";
            return 2;
        }
        // Replaces the built-in text byte for byte; an empty file therefore hands over an empty
        // configuration, not the minimal one.
        config.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Declared before the manager, which is built from its parts, so it is destroyed after it.
    NativePlatform platform = make_native_platform();
    EngineController manager(
        {*platform.folders, *platform.launcher, *platform.process_control, platform.engine_names});

    const auto dir = manager.config_dir();
    std::cout << "configuration folder: " << (dir.ok() ? dir.value().string() : dir.error())
              << "\n";

    const auto started = manager.start(config);
    std::cout << "start: " << (started.ok() ? started.value() : "failed: " + started.error())
              << "\n";
    std::cout << "running: " << (manager.is_running() ? "yes" : "no") << "\n";
    // Runs even after a failed start, so both outcomes are always printed.
    const auto stopped = manager.stop();
    std::cout << "stop: " << (stopped.ok() ? stopped.value() : "failed: " + stopped.error())
              << "\n";
    std::cout << "running: " << (manager.is_running() ? "yes" : "no") << "\n";
    // The folder lookup and the two running answers are only printed; they don't change the exit
    // code.
    return started.ok() && stopped.ok() ? 0 : 1;
}
