#pragma once
// The program's connection to the engine service on Windows, in the shape the program's service
// connection takes (local_socket.h's LocalClient): the pipe, opened only when its server is the
// service the service manager runs.

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/service_link/local_socket.h"
#include "platform/service_link/pipe.h"
#include "platform/service_link/service_manager.h"

namespace corvane {

Result<std::unique_ptr<LocalClient>> connect_engine_service(
    const std::string& pipe_name = kEnginePipeName,
    const std::string& service_name = kEngineServiceName,
    std::chrono::milliseconds wait = std::chrono::seconds(2));

}  // namespace corvane
