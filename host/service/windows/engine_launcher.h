#pragma once
// How the engine service on Windows runs the engine for the engine controller: the controller's
// launcher and process control, backed by engines in kill-on-close jobs (engine_process.h).
// The service is LocalSystem already, so "launching" starts the engine directly, and only from
// the one executable the installer put beside the service.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "service/windows/engine_process.h"

namespace corvane {

inline constexpr const char* kServiceEngineName = "sing-box-x86_64-pc-windows-msvc.exe";

// <the service's folder>\binaries\sing-box-x86_64-pc-windows-msvc.exe.
std::filesystem::path service_engine_path(const std::filesystem::path& install_dir);

class ServiceEngineRunner final : public ElevatedLauncher, public ProcessControl {
  public:
    // `engine` is the only executable it starts; `settle` is how long a start waits for an engine
    // that refuses its configuration to end, as the launch script's pause does.
    ServiceEngineRunner(std::filesystem::path engine,
                        std::chrono::milliseconds settle = std::chrono::milliseconds(500));
    // Waits for the end lines still to be written.
    ~ServiceEngineRunner();
    ServiceEngineRunner(const ServiceEngineRunner&) = delete;
    ServiceEngineRunner& operator=(const ServiceEngineRunner&) = delete;

    // Starts the engine with "run -c <config>" in the configuration's folder and writes its id to
    // the launch's id file. The script is not used: there is nothing to elevate.
    Result<int> launch_engine(const EngineLaunch& launch) override;

    // Puts a recorded engine that still runs into a job of this process (after the service's
    // restart); false when there is no such engine. Its end is told in `log` as a launched
    // engine's is.
    bool adopt(std::uint32_t pid, ProcessStartTime started, const std::filesystem::path& log = {});

    std::optional<ProcessStartTime> start_time(std::uint32_t pid) override;
    std::optional<Identity> identify(std::uint32_t pid) override;
    std::vector<std::string> engine_owners() override;
    bool terminate(std::uint32_t pid, ProcessStartTime started) override;
    bool terminate_elevated(std::uint32_t pid, ProcessStartTime started) override {
        return terminate(pid, started);
    }
    std::vector<Found> find_engines(const std::filesystem::path& engine,
                                    const std::filesystem::path& config) override;
    std::int64_t epoch_ms(ProcessStartTime started) override;

    // One engine whose end is awaited, to append "sing-box завершился (код N)" to its log.
    struct EndWatch;

  private:
    // With `mutex_` held.
    void watch_end(const JobEngine& engine, const std::filesystem::path& log);

    std::filesystem::path engine_;
    std::chrono::milliseconds settle_;
    std::unique_ptr<ProcessControl> system_;
    std::mutex mutex_;
    std::map<std::uint32_t, std::unique_ptr<JobEngine>> jobs_;
    std::vector<std::unique_ptr<EndWatch>> end_watches_;
};

}  // namespace corvane
