// A stand-in for sing-box in tests: accepts exactly `run -c PATH`, fails fast when PATH is missing
// or not JSON, records its arguments, and then serves until it is terminated.
//
// The recording goes to the file named by CORVANE_STAND_IN_LOG, one JSON line per start.
// A configuration with "ignore_terminate": true ignores the polite end request, as a hung engine
// would. A configuration whose first inbound listens on a loopback address gets a real SOCKS5
// proxy there for as long as the engine runs (stand_in_proxy.h).

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "stand_in_proxy.h"

namespace {

std::atomic<bool> terminated{false};

extern "C" void on_terminate(int) {
    terminated = true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 3 || args[0] != "run" || args[1] != "-c") {
        std::cerr << "usage: sing-box run -c CONFIG\n";
        return 2;
    }
    std::ifstream config_file(args[2], std::ios::binary);
    if (!config_file) {
        std::cerr << "cannot open " << args[2] << "\n";
        return 1;
    }
    const nlohmann::json config = nlohmann::json::parse(config_file, nullptr, false);
    if (config.is_discarded()) {
        std::cerr << args[2] << " is not JSON\n";
        return 1;
    }

    if (const char* log = std::getenv("CORVANE_STAND_IN_LOG")) {
        std::ofstream(log, std::ios::app) << nlohmann::json(args).dump() << "\n";
    }

    std::unique_ptr<corvane::stand_in::SocksProxy> proxy;
    if (const auto endpoint = corvane::stand_in::loopback_inbound(config)) {
        auto served = corvane::stand_in::serve_socks_proxy(*endpoint);
        if (!served) {
            std::cerr << served.error() << "\n";
            return 1;
        }
        proxy = std::move(served).value();
    }

    const bool ignore_terminate = config.is_object() && config.value("ignore_terminate", false);
    std::signal(SIGTERM, ignore_terminate ? SIG_IGN : on_terminate);
    while (!terminated) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
