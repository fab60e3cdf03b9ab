#pragma once
// The service manager's side of the engine service: registering, starting, stopping and removing
// it (for the service's own --install and --uninstall, which the installer and the tests run),
// and asking which process runs it, which the program compares with the pipe's server.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace corvane {

inline constexpr const char* kEngineServiceName = "CorvaneEngine";
inline constexpr const char* kServiceNotRunning = "Служба подключения не запущена.";

struct ServiceDefinition {
    std::string name;
    std::string display_name;
    std::string description;
    // The whole command line the service manager runs, the executable's path quoted.
    std::string command_line;
};

// Registers the service to run as LocalSystem in a process of its own, started with the system;
// the service manager restarts it when it ends without being asked to. An existing registration
// of that name is updated to the definition.
Result<void> install_service(const ServiceDefinition& definition);
// Starts it and waits up to `limit` until it reports running. One already running is no failure.
Result<void> start_service(const std::string& name, std::chrono::milliseconds limit);
// Asks it to stop and waits up to `limit` until it has. One not running, or not registered, is no
// failure.
Result<void> stop_service(const std::string& name, std::chrono::milliseconds limit);
// Removes the registration (after stopping it); none at all is no failure.
Result<void> remove_service(const std::string& name, std::chrono::milliseconds stop_limit);
// The id of the process running the service; kServiceNotRunning when it is registered but not
// running, the system's text when it can't be asked (not registered, no access).
Result<std::uint32_t> running_service_pid(const std::string& name);

}  // namespace corvane
