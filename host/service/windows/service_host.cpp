/*
 * Runs a ServiceWork under the Windows service manager. run_as_service publishes its state through
 * the running pointer and hands the thread to the dispatcher, which calls service_main on another
 * thread; that registers control_handler, runs the work and reports its end. A stop request only
 * signals the work, and the stopped state is reported once the work has returned.
 */
#include "service/windows/service_host.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <mutex>

#include "platform/win32/text.h"

namespace corvane {
namespace {

// The service manager calls plain functions: what they need lives here, for the one service a
// process runs.
struct Running {
    std::wstring name;
    ServiceWork work;
    SERVICE_STATUS_HANDLE status_handle = nullptr;
    std::mutex mutex;
    SERVICE_STATUS status{};
};
// Set before the dispatcher starts and cleared after it returns; the callbacks below use it
// without a null check.
Running* running = nullptr;

void report(DWORD state, DWORD exit_code = NO_ERROR, DWORD wait_hint = 0) {
    // Reports come from the thread that runs the work and from the control handler, and both
    // change the same status and checkpoint.
    std::lock_guard lock(running->mutex);
    SERVICE_STATUS& status = running->status;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = 0;
    // Controls are accepted only while running, so no stop request arrives during start-up.
    if (state == SERVICE_RUNNING) {
        status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
        if (running->work.power)
            status.dwControlsAccepted |= SERVICE_ACCEPT_POWEREVENT;
    }
    // A non-zero code is the service's own, not a Win32 error: exit code 1 is sent as
    // ERROR_SERVICE_SPECIFIC_ERROR with 1 in the specific field.
    status.dwWin32ExitCode = exit_code == NO_ERROR ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = exit_code;
    status.dwWaitHint = wait_hint;
    // The checkpoint must grow with each pending report to show progress: start pending gives 1,
    // running resets it to 0, stop pending gives 1 again.
    status.dwCheckPoint =
        (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : status.dwCheckPoint + 1;
    SetServiceStatus(running->status_handle, &status);
}

// The service's failure, where an administrator looks for it.
void log_failure(const std::string& text) {
    HANDLE source = RegisterEventSourceW(nullptr, running->name.c_str());
    if (source == nullptr)
        return;
    const std::wstring wide = to_wide(text);
    LPCWSTR strings[] = {wide.c_str()};
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID, LPVOID) {
    switch (control) {
        case SERVICE_CONTROL_POWEREVENT:
            // The automatic resume comes on every wake, with or without a user at the machine;
            // the resume a user causes follows it and would say the same again.
            if (running->work.power && event_type == PBT_APMSUSPEND)
                running->work.power(false);
            else if (running->work.power && event_type == PBT_APMRESUMEAUTOMATIC)
                running->work.power(true);
            return NO_ERROR;
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            report(SERVICE_STOP_PENDING, NO_ERROR, 10000);
            running->work.stop();
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, LPWSTR*) {
    running->status_handle =
        RegisterServiceCtrlHandlerExW(running->name.c_str(), control_handler, nullptr);
    // Without a handle no status can be reported, so the work is not started.
    if (running->status_handle == nullptr)
        return;
    report(SERVICE_START_PENDING, NO_ERROR, 10000);
    const Result<void> result = running->work.run([] { report(SERVICE_RUNNING); });
    // Logged before the stopped report, because the process may end soon after that one.
    if (!result)
        log_failure(result.error());
    report(SERVICE_STOPPED, result ? NO_ERROR : 1);
}

}  // namespace

Result<void> run_as_service(const std::string& name, ServiceWork work) {
    Running state;
    state.name = to_wide(name);
    state.work = std::move(work);
    running = &state;
    SERVICE_TABLE_ENTRYW table[] = {{state.name.data(), service_main}, {nullptr, nullptr}};
    const BOOL dispatched = StartServiceCtrlDispatcherW(table);
    // Read at once, before another call can change the last error.
    const std::string error = dispatched ? std::string() : last_error_text();
    running = nullptr;
    // Covers the dispatcher only; a failure of the work itself goes to the event log and the
    // service manager.
    if (!dispatched)
        return fail(error);
    return {};
}

}  // namespace corvane
