#pragma once
// engine.json: which engine process the host launched, kept beside singbox.json so that a host
// started anew (after a crash, or a quit whose stop was refused) finds the engine again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/platform.h"

namespace corvane {

inline constexpr const char* kEngineRecordName = "engine.json";

struct EngineRecord {
    std::uint32_t pid = 0;
    // Everything the OS let the host see of the engine when it was launched: a process under
    // that id is the engine only when it shows exactly the same again.
    ProcessControl::Identity identity;

    bool operator==(const EngineRecord&) const = default;
};

// Replaces the record whole; only its owner may read it.
Result<void> write_engine_record(const std::filesystem::path& file, const EngineRecord& record);
// The record, or nothing when there is none or it is not one this host wrote (an older host's
// record, without the boot and the command line, included: nothing in it could tell its engine
// from a stranger).
std::optional<EngineRecord> read_engine_record(const std::filesystem::path& file);
void remove_engine_record(const std::filesystem::path& file);

}  // namespace corvane
