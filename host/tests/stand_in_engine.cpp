// A stand-in for sing-box in tests: accepts exactly `run -c PATH`, fails fast when PATH is missing
// or not JSON (saying so on its error stream, as the real engine does), records its arguments,
// and then serves until it is terminated, logging on its standard output.
//
// The recording goes to the file named by CORVANE_STAND_IN_LOG, one JSON line per start. With
// CORVANE_STAND_IN_TIMES set, the moments the process began and its control line began to serve
// are appended to that file ({"started": ms} and {"serving": ms}, ms since the Unix epoch), so the
// bench can tell the host's share of a connect from the engine's own.
// A configuration with "ignore_terminate": true ignores the polite end request, as a hung engine
// would. A configuration whose first inbound listens on a loopback address gets a real SOCKS5
// proxy there for as long as the engine runs (stand_in_proxy.h); one with a clash_api controller
// on loopback gets the control line the program uses (stand_in_api.h). Its log goes to the
// standard output, or to the file log.output names. More switches, in the
// configuration's "stand_in" object:
//   "start_delay_ms": N   nothing is served for N ms, as an engine slow to start;
//   "refuse": "text"      the configuration is refused with that error line, and the engine ends;
//   "api": false          the control line never answers (an engine that hangs at start).

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "stand_in_api.h"
#include "stand_in_proxy.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <shellapi.h>  // needs windows.h first
#endif

namespace {

std::atomic<bool> terminated{false};

void record_time(const char* moment) {
    const char* file = std::getenv("CORVANE_STAND_IN_TIMES");
    if (file == nullptr)
        return;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const double ms = std::chrono::duration<double, std::milli>(since_epoch).count();
    std::ofstream(file, std::ios::app) << nlohmann::json{{moment, ms}}.dump() << "\n";
}

extern "C" void on_terminate(int) {
    terminated = true;
}

#ifdef _WIN32
// Windows hands narrow arguments over in the ANSI code page, which can't hold every path; the
// wide command line is the real one.
std::vector<std::string> arguments(int, char**) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
        arg.pop_back();  // the terminating zero
        args.push_back(arg);
    }
    LocalFree(wide);
    return args;
}
#else
std::vector<std::string> arguments(int argc, char** argv) {
    return {argv + 1, argv + argc};
}
#endif

}  // namespace

int main(int argc, char** argv) {
    record_time("started");
    const std::vector<std::string> args = arguments(argc, argv);
    if (args.size() != 3 || args[0] != "run" || args[1] != "-c") {
        std::cerr << "usage: sing-box run -c CONFIG\n";
        return 2;
    }
    std::ifstream config_file(std::filesystem::path(std::u8string(args[2].begin(), args[2].end())),
                              std::ios::binary);
    if (!config_file) {
        std::cerr << "FATAL[0000] read config at " << args[2] << ": cannot open" << std::endl;
        return 1;
    }
    const nlohmann::json config = nlohmann::json::parse(config_file, nullptr, false);
    // A real engine keeps no descriptor it does not need: tests check that the engine holds only
    // what it opened itself.
    config_file.close();
    if (config.is_discarded()) {
        std::cerr << "FATAL[0000] decode config at " << args[2] << ": not JSON" << std::endl;
        return 1;
    }

    if (const char* log = std::getenv("CORVANE_STAND_IN_LOG")) {
        std::ofstream(log, std::ios::app) << nlohmann::json(args).dump() << "\n";
    }

    const nlohmann::json switches = config.is_object() && config.contains("stand_in")
                                        ? config["stand_in"]
                                        : nlohmann::json::object();
    if (switches.contains("refuse")) {
        std::cerr << "FATAL[0000] " << switches.value("refuse", std::string()) << std::endl;
        return 1;
    }
    if (config.is_object() && config.contains("log") && config["log"].is_object() &&
        config["log"].value("output", std::string()) != "") {
        corvane::stand_in::log_to_file(config["log"]["output"].get<std::string>());
    }
    corvane::stand_in::log_line("INFO", "sing-box (stand-in) starting");
    std::this_thread::sleep_for(std::chrono::milliseconds(switches.value("start_delay_ms", 0)));

    std::unique_ptr<corvane::stand_in::SocksProxy> proxy;
    if (const auto endpoint = corvane::stand_in::loopback_inbound(config)) {
        auto served = corvane::stand_in::serve_socks_proxy(*endpoint);
        if (!served) {
            std::cerr << "FATAL[0000] start service: " << served.error() << std::endl;
            return 1;
        }
        proxy = std::move(served).value();
    }
    std::unique_ptr<corvane::stand_in::ControlApi> api;
    if (auto settings = corvane::stand_in::control_api_settings(config);
        settings && switches.value("api", true)) {
        if (proxy)
            settings->proxy_bytes = [&proxy] { return proxy->bytes_carried(); };
        auto served = corvane::stand_in::serve_control_api(*settings);
        if (!served) {
            std::cerr << "FATAL[0000] " << served.error() << std::endl;
            return 1;
        }
        api = std::move(served).value();
    }
    record_time("serving");
#ifndef _WIN32
    // What the engine's confinement allows, said in its log: a file written, a program run.
    if (switches.contains("try_write")) {
        const std::string path = switches.value("try_write", std::string());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0)
            ::close(fd);
        corvane::stand_in::log_line("INFO", "try_write " + std::string(fd >= 0 ? "ok" : "denied"));
    }
    if (switches.contains("try_exec")) {
        const std::string path = switches.value("try_exec", std::string());
        const pid_t child = ::fork();
        if (child == 0) {
            char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
            ::execv(path.c_str(), argv);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        const bool ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        corvane::stand_in::log_line("INFO", "try_exec " + std::string(ran ? "ok" : "denied"));
    }
#endif
    corvane::stand_in::log_line("INFO", "sing-box (stand-in) started");

    const bool ignore_terminate = config.is_object() && config.value("ignore_terminate", false);
    std::signal(SIGTERM, ignore_terminate ? SIG_IGN : on_terminate);
    while (!terminated) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
