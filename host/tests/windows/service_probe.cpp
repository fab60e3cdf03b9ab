// The program's side of the engine service in one request, for the installer check:
//   corvane_service_probe state | stop | start CONFIG_JSON
// Connects as the program does (the pipe's server checked against the service manager's
// "CorvaneEngine"), prints the service's reply line, and exits with 0 when it says ok, 1 when it
// refuses, 2 when there is no service to ask.

#include <cstdio>
#include <string>

#include "core/connection/service_protocol.h"
#include "platform/service_link/pipe.h"
#include "platform/service_link/service_manager.h"

int main(int argc, char** argv) {
    using namespace corvane;
    const std::string request = argc >= 2 ? argv[1] : "";
    std::string line;
    if (request == "state" || request == "stop") {
        line = "{\"id\":1,\"request\":\"" + request + "\"}\n";
    } else if (request == "start" && argc == 3) {
        line = std::string("{\"id\":1,\"request\":\"start\",\"config\":") + argv[2] + "}\n";
    } else {
        std::fprintf(stderr, "usage: corvane_service_probe state | stop | start CONFIG_JSON\n");
        return 2;
    }
    Result<std::unique_ptr<PipeStream>> stream =
        connect_service_pipe(kEnginePipeName, kEngineServiceName, std::chrono::seconds(5));
    if (!stream) {
        std::fprintf(stderr, "%s\n", stream.error().c_str());
        return 2;
    }
    if (!stream.value()->write(line)) {
        return 2;
    }
    LineReader reader;
    bool too_long = false;
    for (;;) {
        if (std::optional<std::string> reply = reader.next(too_long)) {
            const std::optional<ServiceReply> parsed = parse_reply(*reply);
            if (!parsed || parsed->is_event)
                continue;
            std::printf("%s\n", reply->c_str());
            return parsed->ok ? 0 : 1;
        }
        char buffer[4096];
        const Result<std::size_t> got = stream.value()->read(buffer, sizeof(buffer));
        if (!got || got.value() == 0)
            return 2;
        reader.feed(std::string_view(buffer, got.value()));
    }
}
