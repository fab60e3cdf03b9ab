#include "platform/service_link/service_manager.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <thread>

#include "platform/win32/text.h"

namespace corvane {
namespace {

class ServiceHandle {
  public:
    explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ServiceHandle() {
        if (handle_ != nullptr)
            CloseServiceHandle(handle_);
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    SC_HANDLE handle_;
};

Result<SERVICE_STATUS_PROCESS> query_status(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                              sizeof(status), &needed)) {
        return fail(last_error_text());
    }
    return status;
}

// Polls until the service is in `wanted` or `limit` has passed.
Result<void> wait_for_state(SC_HANDLE service, DWORD wanted, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const Result<SERVICE_STATUS_PROCESS> status = query_status(service);
        if (!status)
            return fail(status.error());
        if (status.value().dwCurrentState == wanted)
            return {};
        // A service that stopped while it should start has failed; its exit code says why.
        if (wanted == SERVICE_RUNNING && status.value().dwCurrentState == SERVICE_STOPPED) {
            const DWORD code = status.value().dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                                   ? ERROR_SERVICE_NEVER_STARTED
                                   : status.value().dwWin32ExitCode;
            return fail(system_error_text(code != 0 ? code : ERROR_SERVICE_NEVER_STARTED));
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(system_error_text(ERROR_SERVICE_REQUEST_TIMEOUT));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

ServiceHandle open_manager(DWORD access) {
    return ServiceHandle(OpenSCManagerW(nullptr, nullptr, access));
}

}  // namespace

Result<void> install_service(const ServiceDefinition& definition) {
    const ServiceHandle manager = open_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!manager)
        return fail(last_error_text());
    const std::wstring name = to_wide(definition.name);
    const std::wstring display = to_wide(definition.display_name);
    const std::wstring command_line = to_wide(definition.command_line);
    SC_HANDLE raw = CreateServiceW(manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                   SERVICE_ERROR_NORMAL, command_line.c_str(), nullptr, nullptr,
                                   nullptr, nullptr /* LocalSystem */, nullptr);
    if (raw == nullptr && GetLastError() == ERROR_SERVICE_EXISTS) {
        raw = OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS);
        if (raw != nullptr &&
            !ChangeServiceConfigW(raw, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, command_line.c_str(), nullptr, nullptr,
                                  nullptr, L"LocalSystem", nullptr, display.c_str())) {
            const std::string error = last_error_text();
            CloseServiceHandle(raw);
            return fail(error);
        }
    }
    if (raw == nullptr)
        return fail(last_error_text());
    const ServiceHandle service(raw);

    std::wstring description = to_wide(definition.description);
    SERVICE_DESCRIPTIONW described{description.data()};
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &described);
    // Restarted after a crash (at 1 s, then 5 s, then every 30 s): a program that meets no
    // service falls back to asking the user for administrator rights at every connect.
    SC_ACTION actions[] = {
        {SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 24 * 60 * 60;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
    return {};
}

Result<void> start_service(const std::string& name, std::chrono::milliseconds limit) {
    const ServiceHandle manager = open_manager(SC_MANAGER_CONNECT);
    if (!manager)
        return fail(last_error_text());
    const ServiceHandle service(
        OpenServiceW(manager.get(), to_wide(name).c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
    if (!service)
        return fail(last_error_text());
    if (!StartServiceW(service.get(), 0, nullptr) &&
        GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        return fail(last_error_text());
    }
    return wait_for_state(service.get(), SERVICE_RUNNING, limit);
}

Result<void> stop_service(const std::string& name, std::chrono::milliseconds limit) {
    const ServiceHandle manager = open_manager(SC_MANAGER_CONNECT);
    if (!manager)
        return fail(last_error_text());
    const ServiceHandle service(
        OpenServiceW(manager.get(), to_wide(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) {
        if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST)
            return {};
        return fail(last_error_text());
    }
    SERVICE_STATUS status{};
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
        const DWORD error = GetLastError();
        if (error == ERROR_SERVICE_NOT_ACTIVE)
            return {};
        if (error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL)  // already stopping
            return fail(system_error_text(error));
    }
    return wait_for_state(service.get(), SERVICE_STOPPED, limit);
}

Result<void> remove_service(const std::string& name, std::chrono::milliseconds stop_limit) {
    if (const Result<void> stopped = stop_service(name, stop_limit); !stopped)
        return stopped;
    const ServiceHandle manager = open_manager(SC_MANAGER_CONNECT);
    if (!manager)
        return fail(last_error_text());
    const ServiceHandle service(OpenServiceW(manager.get(), to_wide(name).c_str(), DELETE));
    if (!service) {
        if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST)
            return {};
        return fail(last_error_text());
    }
    if (!DeleteService(service.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
        return fail(last_error_text());
    return {};
}

Result<std::uint32_t> running_service_pid(const std::string& name) {
    const ServiceHandle manager = open_manager(SC_MANAGER_CONNECT);
    if (!manager)
        return fail(last_error_text());
    const ServiceHandle service(
        OpenServiceW(manager.get(), to_wide(name).c_str(), SERVICE_QUERY_STATUS));
    if (!service)
        return fail(last_error_text());
    const Result<SERVICE_STATUS_PROCESS> status = query_status(service.get());
    if (!status)
        return fail(status.error());
    if (status.value().dwCurrentState != SERVICE_RUNNING || status.value().dwProcessId == 0)
        return fail(kServiceNotRunning);
    return static_cast<std::uint32_t>(status.value().dwProcessId);
}

}  // namespace corvane
