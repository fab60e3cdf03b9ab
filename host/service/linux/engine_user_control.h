#pragma once
// Ending the engine ends everything its user runs: the engine's account is the service's alone,
// so a process it left behind (a child it started, one that outlived it) ends with it.

#include <cstdint>

#include "platform/processes/processes.h"

namespace corvane {

class EngineUserControl final : public ProcessControl {
  public:
    EngineUserControl(ProcessControl& inner, std::uint32_t engine_uid)
        : inner_(inner), engine_uid_(engine_uid) {}

    std::optional<ProcessStartTime> start_time(std::uint32_t pid) override {
        return inner_.start_time(pid);
    }
    std::optional<Identity> identify(std::uint32_t pid) override { return inner_.identify(pid); }
    std::vector<std::string> engine_owners() override { return inner_.engine_owners(); }
    // The engine, then every process of its user.
    bool terminate(std::uint32_t pid, ProcessStartTime started) override;
    bool terminate_elevated(std::uint32_t pid, ProcessStartTime started) override;
    std::vector<Found> find_engines(const fs::path& engine, const fs::path& config) override {
        return inner_.find_engines(engine, config);
    }
    std::int64_t epoch_ms(ProcessStartTime started) override { return inner_.epoch_ms(started); }

  private:
    // Kills what the engine's user runs until nothing is left (or a few rounds have passed).
    void end_engine_user();

    ProcessControl& inner_;
    std::uint32_t engine_uid_;
};

}  // namespace corvane
