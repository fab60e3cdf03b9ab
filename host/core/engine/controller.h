#pragma once
// The engine controller: writes the engine configuration, launches the engine with administrator
// rights, remembers which process it is, tells whether it still runs, and ends it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_identity.h"
#include "base/result.h"
#include "core/engine/record.h"
#include "platform/platform.h"

namespace corvane {

inline constexpr const char* kConnected = "Connected";
inline constexpr const char* kDisconnected = "Disconnected";
inline constexpr const char* kLaunchFailedPrefix = "Не удалось запустить sing-box: ";
inline constexpr const char* kNeedAdminRights =
    "Нужны права администратора для VPN. Подтвердите запрос UAC.";
inline constexpr const char* kEngineDidNotStart = "sing-box не запустился после UAC.";
inline constexpr const char* kBadPidFile = "Не удалось прочитать PID sing-box.";
inline constexpr const char* kPidNotWritten = "Не удалось записать PID sing-box.";
inline constexpr const char* kStopFailed = "Не удалось остановить sing-box.";
// Where the launch writes the engine's id: owner-only, and removed once the engine has ended.
inline constexpr const char* kPidFileName = "singbox.pid";

// What the controller needs from the OS. The objects outlive the controller.
struct EngineEnvironment {
    KnownFolders& folders;
    ElevatedLauncher& launcher;
    ProcessControl& processes;
    EngineNames engine_names;
    // The engine service keeps singbox.json and engine.json in a root-only folder of its own
    // instead of the user's configuration folder, and takes the engine only from its fixed
    // root-owned paths instead of the program's search.
    std::optional<std::filesystem::path> state_dir = std::nullopt;
    std::function<Result<std::filesystem::path>()> find_engine = nullptr;
    // The configuration path on the engine's command line when the launcher hands the engine a
    // copy of its own (the service's engine cannot read the root-only folder): what tells our
    // engine from any other process.
    std::optional<std::filesystem::path> engine_config = std::nullopt;
};

class EngineController {
  public:
    explicit EngineController(EngineEnvironment environment);

    // Stops any engine it knows, writes singbox.json, launches the engine and records it.
    Result<std::string> start(std::string_view config_json);
    // Ends the recorded engine; fails, keeping the record, when the engine outlives every attempt.
    Result<std::string> stop();
    // Whether the recorded engine still runs; forgets it once it does not.
    bool is_running();
    // Takes over the engine named in engine.json when that very process still runs (same id,
    // start, boot, program, arguments and owner); removes a record whose process is gone or is
    // another one, which is never touched. True when an engine is recorded afterwards.
    bool adopt_recorded_engine();
    // When the recorded engine started, in milliseconds since the Unix epoch.
    std::optional<std::int64_t> engine_started_ms();
    // The configuration folder, created with its parents.
    Result<std::filesystem::path> config_dir();
    // The folder the engine itself owns and runs in: where its own state files go.
    Result<std::filesystem::path> engine_folder();

  private:
    // The engine as it was seen at its launch.
    using Engine = EngineRecord;

    bool is_alive(const Engine& engine);
    // Called with the lock held: the record on disk follows the one in memory.
    void record(const Engine& engine);
    void forget();
    // Where the record and the id file are; looking creates no folder.
    std::optional<std::filesystem::path> state_file(const char* name);
    std::optional<std::filesystem::path> record_file() { return state_file(kEngineRecordName); }
    void remove_pid_file();
    Result<Engine> launch(const std::filesystem::path& config_file);
    Result<Engine> read_launched_engine(int exit_code, const std::filesystem::path& engine_path,
                                        const std::filesystem::path& config_file,
                                        const std::filesystem::path& pid_file);
    void end_unrecorded_engines(const std::filesystem::path& engine_path,
                                const std::filesystem::path& config_file);
    void end_unrecorded_engines_once(const std::filesystem::path& engine_path,
                                     const std::filesystem::path& config_file,
                                     const std::vector<std::string>& owners,
                                     std::vector<ProcessControl::Found>& tried);

    EngineEnvironment env_;
    std::mutex mutex_;
    std::optional<Engine> engine_;
};

}  // namespace corvane
