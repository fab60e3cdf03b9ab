#include "service/windows/engine_launcher.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "core/engine/log.h"
#include "platform/win32/handle.h"
#include "platform/win32/text.h"
#include "service/windows/service_folder.h"

namespace corvane {

// Windows ends a process with a code, never a signal: the line always names the code. The
// process handle is our own, so the id cannot name another process meanwhile.
struct ServiceEngineRunner::EndWatch {
    Win32Handle process;
    HANDLE wait = nullptr;
    std::filesystem::path log;
};

namespace {

void CALLBACK tell_engine_end(void* context, BOOLEAN) {
    const auto* watch = static_cast<const ServiceEngineRunner::EndWatch*>(context);
    DWORD code = 0;
    if (!GetExitCodeProcess(watch->process.get(), &code))
        return;
    const std::string line = kEngineEndedWithCode + std::to_string(code) + ")\n";
    // Appended beside the engine's own handle on the file, which its output went through.
    const Win32Handle file(CreateFileW(watch->log.c_str(), FILE_APPEND_DATA,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (file.valid())
        WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec);
}

}  // namespace

std::filesystem::path service_engine_path(const std::filesystem::path& install_dir) {
    return install_dir / L"binaries" / kServiceEngineName;
}

ServiceEngineRunner::ServiceEngineRunner(std::filesystem::path engine,
                                         std::chrono::milliseconds settle)
    : engine_(std::move(engine)),
      settle_(settle),
      system_(std::move(make_native_platform().process_control)) {}

ServiceEngineRunner::~ServiceEngineRunner() {
    std::lock_guard lock(mutex_);
    for (const std::unique_ptr<EndWatch>& watch : end_watches_)
        UnregisterWaitEx(watch->wait, INVALID_HANDLE_VALUE);
}

void ServiceEngineRunner::watch_end(const JobEngine& engine, const std::filesystem::path& log) {
    // The watches of engines that have ended (their line written) go first.
    std::erase_if(end_watches_, [](const std::unique_ptr<EndWatch>& watch) {
        if (WaitForSingleObject(watch->process.get(), 0) != WAIT_OBJECT_0)
            return false;
        UnregisterWaitEx(watch->wait, INVALID_HANDLE_VALUE);
        return true;
    });
    if (log.empty())
        return;
    auto watch = std::make_unique<EndWatch>();
    watch->process.reset(
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, engine.pid()));
    watch->log = log;
    if (!watch->process.valid() ||
        !RegisterWaitForSingleObject(&watch->wait, watch->process.get(), tell_engine_end,
                                     watch.get(), INFINITE, WT_EXECUTEONLYONCE))
        return;
    end_watches_.push_back(std::move(watch));
}

Result<int> ServiceEngineRunner::launch_engine(const EngineLaunch& launch) {
    // Whatever the controller found, the service runs nothing but the installed engine: a
    // LocalSystem service that ran a file from a folder users can write would hand them the
    // machine.
    if (!same_file(launch.engine, engine_))
        return fail(system_error_text(ERROR_FILE_NOT_FOUND));
    // Its output goes to the log the service keeps beside the configuration, where the
    // controller reads the engine's lines from.
    Result<std::unique_ptr<JobEngine>> started =
        JobEngine::start(engine_, {"run", "-c", to_utf8(launch.config.wstring())},
                         launch.config.parent_path(), launch.log_file);
    if (!started)
        return fail(started.error());
    std::unique_ptr<JobEngine> engine = std::move(started).value();
    const std::uint32_t pid = engine->pid();
    // An engine that refuses its configuration ends at once; the controller then finds no live
    // process behind the id and says the engine did not start.
    engine->wait_for_end(settle_);
    if (const Result<void> written = write_service_file(launch.pid_file, std::to_string(pid));
        !written) {
        engine->terminate(std::chrono::seconds(3));
        return fail(written.error());
    }
    std::lock_guard lock(mutex_);
    watch_end(*engine, launch.log_file);
    jobs_[pid] = std::move(engine);
    return 0;
}

bool ServiceEngineRunner::adopt(std::uint32_t pid, ProcessStartTime started,
                                const std::filesystem::path& log) {
    Result<std::unique_ptr<JobEngine>> adopted = JobEngine::adopt(pid, started, engine_);
    if (!adopted)
        return false;
    std::lock_guard lock(mutex_);
    watch_end(*adopted.value(), log);
    jobs_[pid] = std::move(adopted).value();
    return true;
}

std::optional<ProcessStartTime> ServiceEngineRunner::start_time(std::uint32_t pid) {
    return system_->start_time(pid);
}

// The controller adopts and stops only a process whose whole identity it has seen: the system's
// view, which names the executable, the arguments and the owner (this service's account).
std::optional<ProcessControl::Identity> ServiceEngineRunner::identify(std::uint32_t pid) {
    return system_->identify(pid);
}

std::vector<std::string> ServiceEngineRunner::engine_owners() {
    return system_->engine_owners();
}

bool ServiceEngineRunner::terminate(std::uint32_t pid, ProcessStartTime started) {
    std::unique_ptr<JobEngine> job;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = jobs_.find(pid);
            found != jobs_.end() && found->second->started() == started) {
            job = std::move(found->second);
            jobs_.erase(found);
        }
    }
    if (job)
        return job->terminate(std::chrono::seconds(3));
    // An engine that is not in a job of ours (one the job could not take) is ended by its id,
    // once it is sure to be that very process.
    Win32Handle process(OpenProcess(
        PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid())
        return start_time(pid) != started;
    if (start_time(pid) != started)
        return true;
    TerminateProcess(process.get(), 1);
    return WaitForSingleObject(process.get(), 3000) == WAIT_OBJECT_0;
}

std::vector<ProcessControl::Found> ServiceEngineRunner::find_engines(
    const std::filesystem::path& engine, const std::filesystem::path& config) {
    return system_->find_engines(engine, config);
}

std::int64_t ServiceEngineRunner::epoch_ms(ProcessStartTime started) {
    return system_->epoch_ms(started);
}

}  // namespace corvane
