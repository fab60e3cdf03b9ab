// Acts as the program toward the engine service, through the program's own ServiceClientConnection:
//   corvane_service_probe SOCKET start CONFIG_JSON | start-blocked CONFIG_JSON lan|no-lan
//                        | end-block | stop | quit | state | state-json | log
// prints "ok <state> <error>" (for log: "ok" and one line of text per engine line) or
// "error <text>" and exits. Tests run it as another user.

#include <future>
#include <iostream>

#include "core/connection/service_client_connection.h"
#include "core/connection/state.h"

using namespace corvane;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr
            << "usage: corvane_service_probe SOCKET start CONFIG | stop | quit | state | log\n";
        return 2;
    }
    const std::filesystem::path socket = argv[1];
    const std::string command = argv[2];
    ServiceClientConnection connection(
        engine_service_connector(socket),
        []() -> Result<std::filesystem::path> { return fail("none"); });
    connection.open();
    std::promise<Result<std::string>> answered;
    const auto done = [&answered](const Result<std::string>& result) {
        answered.set_value(result);
    };
    if (command == "start" && argc == 4) {
        if (Result<void> queued = connection.request_start(argv[3], done); !queued.ok()) {
            std::cout << "error " << queued.error() << std::endl;
            return 1;
        }
    } else if (command == "start-blocked" && argc == 5) {
        const BlockChoice block{std::string(argv[4]) == "lan"};
        if (Result<void> queued = connection.request_start_with(argv[3], block, done);
            !queued.ok()) {
            std::cout << "error " << queued.error() << std::endl;
            return 1;
        }
    } else if (command == "end-block") {
        connection.request_end_block(done);
    } else if (command == "stop") {
        connection.request_stop(done);
    } else if (command == "quit") {
        connection.stop_for_exit();
        answered.set_value(std::string("quit"));
    } else if (command == "log") {
        const Result<std::vector<EngineLogLine>> lines = connection.engine_log(std::nullopt);
        if (!lines.ok()) {
            std::cout << "error " << lines.error() << std::endl;
            return 1;
        }
        std::cout << "ok" << std::endl;
        for (const EngineLogLine& line : lines.value()) std::cout << line.text << std::endl;
        connection.shutdown();
        return 0;
    } else if (command == "state-json") {
        // The state as the service tells it, the block included.
        std::cout << to_json(connection.state()).dump() << std::endl;
        connection.shutdown();
        return 0;
    } else if (command == "state") {
        answered.set_value(std::string("state"));
    } else {
        return 2;
    }
    const Result<std::string> result = answered.get_future().get();
    if (!result.ok()) {
        std::cout << "error " << result.error() << std::endl;
        return 1;
    }
    const ConnectionState state = connection.state();
    std::cout << "ok " << phase_name(state.phase) << " " << state.error.value_or("") << std::endl;
    connection.shutdown();
    return 0;
}
