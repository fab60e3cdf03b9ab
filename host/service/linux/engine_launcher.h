#pragma once
// The engine service's way of starting the engine: not a script with administrator rights but
// the engine itself, as the system user `corvane-engine` with only the network capabilities, in
// a working folder of that user's own.

#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace corvane {

inline constexpr const char* kEngineUser = "corvane-engine";
// CAP_NET_BIND_SERVICE, CAP_NET_ADMIN, CAP_NET_RAW: listening on low ports, TUN and routes, ping.
inline constexpr int kEngineCapabilities[] = {10, 12, 13};

class RestrictedLauncher final : public ElevatedLauncher {
  public:
    RestrictedLauncher(std::filesystem::path working_dir, std::string user = kEngineUser)
        : working_dir_(std::move(working_dir)), user_(std::move(user)) {}

    // Starts launch.engine with the configuration read from launch.config (the service's own
    // root-only copy) and written into the working folder as the engine's user; writes the
    // engine's id to launch.pid_file after the same pause a launch script makes, so an engine
    // that refuses its configuration has ended by the time it is looked at.
    Result<int> launch_engine(const EngineLaunch& launch) override;

  private:
    std::filesystem::path working_dir_;
    std::string user_;
};

}  // namespace corvane
