// corvane-companion [--port N]: the development companion on 127.0.0.1 (port 17421 unless given),
// driving the engine with this machine's own layer, as the desktop program does. Ending it
// (SIGTERM, SIGINT) stops the engine it started.

#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <iostream>
#include <string_view>

#include "companion/companion.h"
#include "companion/loopback_server.h"
#include "core/connection/choose_connection.h"
#include "core/connection/owning_connection.h"
#include "core/connection/system_change_watch.h"
#include "core/engine/controller.h"
#include "platform/platform.h"

namespace {

std::atomic<bool> stop_requested{false};

extern "C" void on_stop(int) {
    stop_requested = true;
}

// Without SA_RESTART, so that a waiting accept() returns and the loop sees the request to stop.
void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

int parse_port(int argc, char** argv) {
    if (argc == 1) {
        return corvane::companion::kDefaultPort;
    }
    int port = 0;
    if (argc == 3 && std::string_view(argv[1]) == "--port") {
        const std::string_view text = argv[2];
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (error == std::errc() && end == text.data() + text.size() && port > 0 && port < 65536) {
            return port;
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane;
    const int port = parse_port(argc, argv);
    if (port < 0) {
        std::cerr << "usage: corvane-companion [--port N]\n";
        return 2;
    }
    install_stop_handlers();

    NativePlatform platform = make_native_platform();
    ChosenConnection program = choose_connection(platform, CORVANE_PROBE_URL);
    Connection& connection = *program.connection;
    connection.open();
    // After sleep or a change of network the tunnel is checked, as in the desktop program; the
    // page shows the reason while the engine is restarted.
    const SystemChangeWatch system_changes(connection);
    companion::Companion companion(connection);

    std::cout << "corvane-companion on http://127.0.0.1:" << port << std::endl;
    const auto served = companion::serve_loopback(
        port, [&](const companion::HttpRequest& request) { return companion.handle(request); },
        stop_requested);
    // The engine ends with the companion, whoever launched it.
    Result<std::string> stopped = std::string(kDisconnected);
    if (program.engine) {
        connection.shutdown();
        stopped = program.engine->stop();
    } else {
        connection.stop_for_exit();
        connection.shutdown();
    }
    if (!served) {
        std::cerr << "corvane-companion: 127.0.0.1:" << port << ": " << served.error() << "\n";
        return 1;
    }
    if (!stopped) {
        std::cerr << "corvane-companion: " << stopped.error() << "\n";
        return 1;
    }
    return 0;
}
