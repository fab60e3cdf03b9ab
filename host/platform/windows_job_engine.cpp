#include "platform/windows_job_engine.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/win32_handle.h"
#include "platform/win32_text.h"
#include "platform/windows_command_line.h"

namespace corvane {
namespace {

ProcessStartTime creation_time(HANDLE process) {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return (static_cast<ProcessStartTime>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// A job whose last handle's closing ends every process in it. Only this process holds a handle.
Result<Win32Handle> make_kill_on_close_job() {
    Win32Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.valid())
        return fail(last_error_text());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits))) {
        return fail(last_error_text());
    }
    return job;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec);
}

class Win32JobEngine final : public JobEngine {
  public:
    Win32JobEngine(Win32Handle job, Win32Handle process, std::uint32_t pid)
        : job_(std::move(job)),
          process_(std::move(process)),
          pid_(pid),
          started_(creation_time(process_.get())) {}

    std::uint32_t pid() const override { return pid_; }
    ProcessStartTime started() const override { return started_; }
    bool running() override { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
    bool wait_for_end(std::chrono::milliseconds limit) override {
        return WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) ==
               WAIT_OBJECT_0;
    }
    bool terminate(std::chrono::milliseconds limit) override {
        if (job_.valid())
            TerminateJobObject(job_.get(), 1);
        else
            TerminateProcess(process_.get(), 1);
        return wait_for_end(limit);
    }

  private:
    Win32Handle job_;
    Win32Handle process_;
    std::uint32_t pid_;
    ProcessStartTime started_;
};

}  // namespace

Result<std::unique_ptr<JobEngine>> JobEngine::start(const std::filesystem::path& executable,
                                                    const std::vector<std::string>& arguments,
                                                    const std::filesystem::path& working_dir) {
    Result<Win32Handle> job = make_kill_on_close_job();
    if (!job)
        return fail(job.error());

    std::vector<std::string> argv{to_utf8(executable.wstring())};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::wstring command_line = to_wide(build_windows_command_line(argv));
    const std::wstring application = executable.wstring();
    const std::wstring folder = working_dir.wstring();

    // No handle is inherited (not even standard streams: the engine's console is its own, and
    // it has no window). Started suspended, so that it runs no instruction outside the job.
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        folder.c_str(), &startup, &info)) {
        return fail(last_error_text());
    }
    Win32Handle process(info.hProcess);
    const Win32Handle thread(info.hThread);
    if (!AssignProcessToJobObject(job.value().get(), process.get())) {
        const std::string error = last_error_text();
        TerminateProcess(process.get(), 1);
        return fail(error);
    }
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const std::string error = last_error_text();
        TerminateJobObject(job.value().get(), 1);
        return fail(error);
    }
    return std::unique_ptr<JobEngine>(
        new Win32JobEngine(std::move(job).value(), std::move(process), info.dwProcessId));
}

Result<std::unique_ptr<JobEngine>> JobEngine::adopt(std::uint32_t pid, ProcessStartTime started,
                                                    const std::filesystem::path& executable) {
    Win32Handle process(OpenProcess(
        PROCESS_SET_QUOTA | PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
        FALSE, pid));
    if (!process.valid())
        return fail(last_error_text());
    // Another process given the same id since, or one that is not our engine, is not touched.
    if (WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT ||
        creation_time(process.get()) != started) {
        return fail(system_error_text(ERROR_NOT_FOUND));
    }
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &size))
        return fail(last_error_text());
    image.resize(size);
    if (!same_file(std::filesystem::path(image), executable))
        return fail(system_error_text(ERROR_NOT_FOUND));

    // It ends with this service from now on, as it did with the one before. Where the system
    // refuses the job, the engine is taken over all the same: one that nobody controls is worse
    // than one that would outlive a crash of the service.
    Win32Handle job;
    if (Result<Win32Handle> made = make_kill_on_close_job(); made) {
        if (AssignProcessToJobObject(made.value().get(), process.get()))
            job = std::move(made).value();
    }
    return std::unique_ptr<JobEngine>(new Win32JobEngine(std::move(job), std::move(process), pid));
}

}  // namespace corvane
