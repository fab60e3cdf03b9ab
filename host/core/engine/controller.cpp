#include "core/engine/controller.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "core/engine/identity.h"
#include "core/engine/launch_script.h"
#include "core/engine/locator.h"
#include "core/engine/log.h"
#include "core/engine/pid_file.h"
#include "core/engine/record.h"

namespace corvane {
namespace {

// Far longer than a fork and an exec take, even on a loaded machine.
constexpr std::chrono::seconds kBecomesEngineWithin{2};
constexpr std::chrono::milliseconds kSweepWithin{500};

}  // namespace
namespace {

std::string errno_text(int error) {
    return std::generic_category().message(error);
}

Result<std::string> read_utf8_file(const fs::path& path) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(errno_text(errno != 0 ? errno : EIO));
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return fail(errno_text(errno != 0 ? errno : EIO));
    }
    if (!is_valid_utf8(text)) {
        return fail("stream did not contain valid UTF-8");
    }
    return text;
}

// The record names the engine by the path it was started from, whatever the working folder.
fs::path absolute_or_as_is(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute;
}

}  // namespace

EngineController::EngineController(EngineEnvironment environment) : env_(std::move(environment)) {}

Result<fs::path> EngineController::engine_folder() {
    if (env_.engine_config)
        return env_.engine_config->parent_path();
    return config_dir();
}

Result<fs::path> EngineController::config_dir() {
    if (env_.state_dir) {
        if (Result<void> made = create_private_directories(*env_.state_dir); !made.ok())
            return fail(made.error());
        return *env_.state_dir;
    }
    Result<fs::path> base = env_.folders.roaming_app_data();
    if (!base.ok()) {
        return base;
    }
    fs::path dir = base.value() / kAppIdentifier / "config";
    if (Result<void> made = create_private_directories(dir); !made.ok()) {
        return fail(made.error());
    }
    return dir;
}

// Alive, and still the very process that was launched: an id and a start time alone could name
// a stranger after a reboot.
bool EngineController::is_alive(const Engine& engine) {
    const std::optional<ProcessControl::Identity> seen = env_.processes.identify(engine.pid);
    return seen.has_value() && *seen == engine.identity;
}

Result<std::string> EngineController::start(std::string_view config_json) {
    // An engine that can't be stopped keeps its record: launching a second one beside it would
    // leave the first running out of reach.
    if (Result<std::string> stopped = stop(); !stopped.ok()) {
        return stopped;
    }

    const Result<fs::path> dir = config_dir();
    if (!dir.ok()) {
        return fail(dir.error());
    }
    const fs::path config_file = dir.value() / "singbox.json";
    const std::string config = env_.launcher.captures_output()
                                   ? std::string(config_json)
                                   : with_log_output(config_json, dir.value() / kEngineLogName);
    if (Result<void> written = write_private_boot_file(config_file, config); !written.ok()) {
        return fail(written.error());
    }

    Result<Engine> engine = launch(config_file);
    if (!engine.ok()) {
        return fail(engine.error());
    }
    std::lock_guard lock(mutex_);
    record(engine.value());
    return std::string(kConnected);
}

void EngineController::record(const Engine& engine) {
    engine_ = engine;
    // Without the record the engine still runs and is reachable from this host; only a host
    // started anew would not find it, so a failed write is not the start's failure.
    if (const Result<fs::path> dir = config_dir(); dir.ok()) {
        (void)write_engine_record(dir.value() / kEngineRecordName, engine);
    }
}

void EngineController::forget() {
    engine_.reset();
    if (const std::optional<fs::path> file = record_file()) {
        remove_engine_record(*file);
    }
    remove_pid_file();
}

// The id of an engine that has ended names nobody, or soon another process. Only a file or a
// link is removed: whatever else stands there is not the launch's.
void EngineController::remove_pid_file() {
    const std::optional<fs::path> file = state_file(kPidFileName);
    std::error_code ec;
    if (file && !fs::is_directory(fs::symlink_status(*file, ec)))
        fs::remove(*file, ec);
}

std::optional<fs::path> EngineController::state_file(const char* name) {
    if (env_.state_dir)
        return *env_.state_dir / name;
    const Result<fs::path> base = env_.folders.roaming_app_data();
    if (!base.ok())
        return std::nullopt;
    return base.value() / kAppIdentifier / "config" / name;
}

bool EngineController::adopt_recorded_engine() {
    std::lock_guard lock(mutex_);
    if (engine_)
        return true;
    const std::optional<fs::path> file = record_file();
    if (!file)
        return false;
    const std::optional<EngineRecord> recorded = read_engine_record(*file);
    if (!recorded || !is_alive(*recorded)) {
        remove_engine_record(*file);
        remove_pid_file();
        return false;
    }
    engine_ = *recorded;
    return true;
}

std::optional<std::int64_t> EngineController::engine_started_ms() {
    std::lock_guard lock(mutex_);
    if (!engine_)
        return std::nullopt;
    return env_.processes.epoch_ms(engine_->identity.started);
}

Result<EngineController::Engine> EngineController::launch(const fs::path& config_file) {
    const Result<fs::path> engine_path =
        env_.find_engine ? env_.find_engine() : locate_engine(env_.folders, env_.engine_names);
    if (!engine_path.ok()) {
        return fail(engine_path.error());
    }
    // Resolved again: the folder is created anew should it have gone meanwhile.
    const Result<fs::path> dir = config_dir();
    if (!dir.ok()) {
        return fail(dir.error());
    }
    const fs::path pid_file = dir.value() / kPidFileName;
    // Made by the user before an elevated engine appends to it, so it stays the user's.
    const fs::path log_file = dir.value() / kEngineLogName;
    (void)ensure_engine_log(log_file);

    const Result<int> exit_code = env_.launcher.launch_engine(
        make_engine_launch(engine_path.value(), config_file, pid_file, log_file));
    if (!exit_code.ok()) {
        return fail(kLaunchFailedPrefix + exit_code.error());
    }
    Result<Engine> engine =
        read_launched_engine(exit_code.value(), engine_path.value(), config_file, pid_file);
    // Exit 0 (started, its id unusable) and kPidNotWrittenExit are the launches that may have
    // left an engine behind; any other code means the script never ran (elevation refused or
    // failed), and whatever runs this configuration is not this launch's.
    if (!engine.ok() && (exit_code.value() == 0 || exit_code.value() == kPidNotWrittenExit)) {
        end_unrecorded_engines(engine_path.value(), config_file);
    }
    if (!engine.ok())
        remove_pid_file();
    return engine;
}

Result<EngineController::Engine> EngineController::read_launched_engine(int exit_code,
                                                                        const fs::path& engine_path,
                                                                        const fs::path& config_file,
                                                                        const fs::path& pid_file) {
    if (exit_code == kPidNotWrittenExit) {
        return fail(kPidNotWritten);
    }
    if (exit_code != 0) {
        return fail(kNeedAdminRights);
    }
    std::error_code ec;
    if (!fs::exists(pid_file, ec) || ec) {
        return fail(kEngineDidNotStart);
    }
    const Result<std::string> text = read_utf8_file(pid_file);
    if (!text.ok()) {
        return fail(text.error());
    }
    const std::optional<std::uint32_t> pid = parse_pid(text.value());
    if (!pid) {
        return fail(kBadPidFile);
    }
    // The id is written as soon as the engine's process exists, a moment before it may become
    // the engine (the script forks, then executes it): the process is watched until it runs the
    // engine. An engine that rejected its configuration may already have exited, and its id may
    // already be another process's.
    const fs::path run_config = env_.engine_config.value_or(config_file);
    const auto deadline = std::chrono::steady_clock::now() + kBecomesEngineWithin;
    for (;;) {
        const std::optional<ProcessControl::Identity> seen = env_.processes.identify(*pid);
        if (!seen)
            return fail(kEngineDidNotStart);
        if (runs_our_engine(*seen, absolute_or_as_is(engine_path), run_config, {}))
            return Engine{*pid, *seen};
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(kEngineDidNotStart);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A launch that ends in failure may still have started an engine (the script failed after
// starting it, or its id is unusable). Whatever engine of this user's runs this configuration is
// ended; one that outlives every attempt is recorded, so that a stop can still reach it and a
// new start does not put a second one beside it.
void EngineController::end_unrecorded_engines(const fs::path& engine_path,
                                              const fs::path& config_file) {
    const std::vector<std::string> owners = env_.processes.engine_owners();
    // The launch's process may still be becoming the engine (forked, not yet executed), so the
    // machine is looked at for a moment rather than once.
    const auto deadline = std::chrono::steady_clock::now() + kSweepWithin;
    // Each engine is tried once: ending one may take an elevation prompt.
    std::vector<ProcessControl::Found> tried;
    while (std::chrono::steady_clock::now() < deadline) {
        end_unrecorded_engines_once(engine_path, config_file, owners, tried);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void EngineController::end_unrecorded_engines_once(const fs::path& engine_path,
                                                   const fs::path& config_file,
                                                   const std::vector<std::string>& owners,
                                                   std::vector<ProcessControl::Found>& tried) {
    for (const ProcessControl::Found& found :
         env_.processes.find_engines(engine_path, env_.engine_config.value_or(config_file))) {
        const auto same = [&found](const ProcessControl::Found& other) {
            return other.pid == found.pid && other.started == found.started;
        };
        if (std::any_of(tried.begin(), tried.end(), same))
            continue;
        const std::optional<ProcessControl::Identity> seen = env_.processes.identify(found.pid);
        if (!seen || seen->started != found.started ||
            !runs_our_engine(*seen, absolute_or_as_is(engine_path),
                             env_.engine_config.value_or(config_file), owners)) {
            continue;
        }
        tried.push_back(found);
        const Engine engine{found.pid, *seen};
        if (env_.processes.terminate(engine.pid, seen->started) ||
            env_.processes.terminate_elevated(engine.pid, seen->started) || !is_alive(engine)) {
            continue;
        }
        std::lock_guard lock(mutex_);
        record(engine);
    }
}

Result<std::string> EngineController::stop() {
    std::lock_guard lock(mutex_);
    if (!engine_) {
        return std::string(kDisconnected);
    }
    const Engine engine = *engine_;
    if (is_alive(engine) && !env_.processes.terminate(engine.pid, engine.identity.started)) {
        // The engine runs with administrator rights the host may not have.
        env_.processes.terminate_elevated(engine.pid, engine.identity.started);
        if (is_alive(engine)) {
            return fail(kStopFailed);
        }
    }
    forget();
    return std::string(kDisconnected);
}

bool EngineController::is_running() {
    std::lock_guard lock(mutex_);
    if (!engine_) {
        return false;
    }
    if (!is_alive(*engine_)) {
        forget();
        return false;
    }
    return true;
}

}  // namespace corvane
