#include "service/windows/engine_process.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <memory>
#include <utility>
#include <vector>

#include "platform/win32/command_line.h"
#include "platform/win32/handle.h"
#include "platform/win32/text.h"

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

// The engine's log, opened to append (every write lands at its end, whoever else writes), as a
// handle a child may inherit; others may read, rotate and remove it meanwhile.
Result<Win32Handle> open_inheritable_for_append(const std::filesystem::path& file) {
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    Win32Handle handle(CreateFileW(file.wstring().c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   &inheritable, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid())
        return fail(last_error_text());
    return handle;
}

// A process-creation attribute list naming the only handle a child inherits. The list points at
// the handle's storage, so both live on the heap and stay put when the object moves.
class HandleListAttribute {
  public:
    HandleListAttribute() = default;
    static Result<HandleListAttribute> make(HANDLE handle) {
        HandleListAttribute made;
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        made.storage_.resize(size);
        made.handle_ = std::make_unique<HANDLE>(handle);
        if (!InitializeProcThreadAttributeList(made.get(), 1, 0, &size))
            return fail(last_error_text());
        made.initialized_ = true;
        if (!UpdateProcThreadAttribute(made.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                       made.handle_.get(), sizeof(HANDLE), nullptr, nullptr)) {
            return fail(last_error_text());
        }
        return made;
    }
    HandleListAttribute(HandleListAttribute&& other) noexcept
        : storage_(std::move(other.storage_)),
          handle_(std::move(other.handle_)),
          initialized_(std::exchange(other.initialized_, false)) {}
    HandleListAttribute& operator=(HandleListAttribute&&) = delete;
    ~HandleListAttribute() {
        if (initialized_)
            DeleteProcThreadAttributeList(get());
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

  private:
    std::vector<unsigned char> storage_;
    std::unique_ptr<HANDLE> handle_;
    bool initialized_ = false;
};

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
                                                    const std::filesystem::path& working_dir,
                                                    const std::filesystem::path& output) {
    Result<Win32Handle> job = make_kill_on_close_job();
    if (!job)
        return fail(job.error());

    std::vector<std::string> argv{to_utf8(executable.wstring())};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::wstring command_line = to_wide(build_windows_command_line(argv));
    const std::wstring application = executable.wstring();
    const std::wstring folder = working_dir.wstring();

    // No handle is inherited but the output file's, and that one only through the explicit
    // list: whatever else of the service's is inheritable stays the service's. Started
    // suspended, so that it runs no instruction outside the job.
    // An engine without its log still connects: only its words are lost.
    Win32Handle log;
    if (!output.empty()) {
        if (Result<Win32Handle> opened = open_inheritable_for_append(output); opened)
            log = std::move(opened).value();
    }
    Result<HandleListAttribute> inherited =
        log.valid() ? HandleListAttribute::make(log.get())
                    : Result<HandleListAttribute>(HandleListAttribute());
    if (!inherited)
        return fail(inherited.error());
    HandleListAttribute inherited_list = std::move(inherited).value();
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    BOOL inherit = FALSE;
    if (log.valid()) {
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = nullptr;
        startup.StartupInfo.hStdOutput = log.get();
        startup.StartupInfo.hStdError = log.get();
        startup.lpAttributeList = inherited_list.get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
        inherit = TRUE;
    }
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, inherit, flags,
                        nullptr, folder.c_str(), &startup.StartupInfo, &info)) {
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
