#include "platform/service_link/pipe.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <sddl.h>  // after <windows.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "platform/service_link/service_manager.h"
#include "platform/win32/handle.h"
#include "platform/win32/text.h"

namespace corvane {
namespace {

constexpr DWORD kPipeBufferBytes = 64 * 1024;

Win32Handle manual_reset_event() {
    return Win32Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// Waits for an overlapped operation, or for `stop` to be set; a stopped operation is cancelled
// and waited out, as its OVERLAPPED must outlive it. False, with the error set, when the
// operation failed or was stopped (ERROR_OPERATION_ABORTED).
bool finish_overlapped(HANDLE file, OVERLAPPED& overlapped, HANDLE stop, DWORD& transferred) {
    const HANDLE waits[] = {overlapped.hEvent, stop};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(file, &overlapped);
    }
    return GetOverlappedResult(file, &overlapped, &transferred, TRUE) != FALSE;
}

bool is_end_of_pipe(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
           error == ERROR_NO_DATA || error == ERROR_OPERATION_ABORTED;
}

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return {};
    std::string result = to_utf8(text);
    LocalFree(text);
    return result;
}

// The user and the administrator question from the client's token, read while impersonating it
// (at identification level: the client allows no more, and nothing more is needed).
Result<PipeCaller> identify_client(HANDLE pipe) {
    PipeCaller caller;
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe, &pid))
        return fail(last_error_text());
    caller.pid = pid;

    if (!ImpersonateNamedPipeClient(pipe))
        return fail(last_error_text());
    HANDLE raw_token = nullptr;
    const BOOL opened =
        OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE, TRUE, &raw_token);
    const DWORD open_error = GetLastError();
    // Everything after this runs as the service again. A thread that cannot stop being the
    // client must not go on, with the client's rights, serving anyone.
    if (!RevertToSelf())
        std::abort();
    if (!opened)
        return fail(system_error_text(open_error));
    const Win32Handle token(raw_token);

    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
        return fail(last_error_text());
    const PSID user_sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    caller.sid = sid_text(user_sid);
    if (caller.sid.empty())
        return fail(last_error_text());

    if (const Win32Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        process.valid()) {
        FILETIME created{};
        FILETIME exited{};
        FILETIME kernel{};
        FILETIME user_time{};
        if (GetProcessTimes(process.get(), &created, &exited, &kernel, &user_time)) {
            caller.process_start =
                (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
        }
    }

    // Membership is asked of an impersonation token; under UAC an administrator's filtered token
    // holds the group for deny only, and CheckTokenMembership then answers no.
    HANDLE raw_copy = nullptr;
    if (!DuplicateToken(token.get(), SecurityIdentification, &raw_copy))
        return fail(last_error_text());
    const Win32Handle copy(raw_copy);
    const auto member_of = [&copy](WELL_KNOWN_SID_TYPE group) -> Result<bool> {
        unsigned char sid[SECURITY_MAX_SID_SIZE];
        DWORD sid_size = sizeof(sid);
        BOOL member = FALSE;
        if (!CreateWellKnownSid(group, nullptr, sid, &sid_size) ||
            !CheckTokenMembership(copy.get(), sid, &member)) {
            return fail(last_error_text());
        }
        return member != FALSE;
    };
    const Result<bool> admin = member_of(WinBuiltinAdministratorsSid);
    const Result<bool> interactive = member_of(WinInteractiveSid);
    if (!admin)
        return fail(admin.error());
    if (!interactive)
        return fail(interactive.error());
    caller.administrator = admin.value() || IsWellKnownSid(user_sid, WinLocalSystemSid);
    caller.interactive = interactive.value();
    return caller;
}

class OverlappedPipe final : public PipeStream {
  public:
    OverlappedPipe(Win32Handle pipe, bool server)
        : pipe_(std::move(pipe)),
          server_(server),
          read_event_(manual_reset_event()),
          write_event_(manual_reset_event()),
          stop_(manual_reset_event()) {}

    ~OverlappedPipe() override {
        shutdown();
        if (server_)
            DisconnectNamedPipe(pipe_.get());
    }

    Result<std::size_t> read(char* buffer, std::size_t size) override {
        if (stopped_)
            return std::size_t{0};
        OVERLAPPED overlapped{};
        overlapped.hEvent = read_event_.get();
        ResetEvent(overlapped.hEvent);
        const DWORD wanted = static_cast<DWORD>(size < kPipeBufferBytes ? size : kPipeBufferBytes);
        DWORD got = 0;
        if (!ReadFile(pipe_.get(), buffer, wanted, nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING) {
            const DWORD error = GetLastError();
            if (is_end_of_pipe(error))
                return std::size_t{0};
            return fail(system_error_text(error));
        }
        if (!finish_overlapped(pipe_.get(), overlapped, stop_.get(), got)) {
            const DWORD error = GetLastError();
            if (is_end_of_pipe(error))
                return std::size_t{0};
            return fail(system_error_text(error));
        }
        return static_cast<std::size_t>(got);
    }

    Result<void> write(std::string_view bytes) override {
        while (!bytes.empty()) {
            if (stopped_)
                return fail(system_error_text(ERROR_OPERATION_ABORTED));
            OVERLAPPED overlapped{};
            overlapped.hEvent = write_event_.get();
            ResetEvent(overlapped.hEvent);
            const DWORD size = static_cast<DWORD>(
                bytes.size() < kPipeBufferBytes ? bytes.size() : kPipeBufferBytes);
            DWORD written = 0;
            if (!WriteFile(pipe_.get(), bytes.data(), size, nullptr, &overlapped) &&
                GetLastError() != ERROR_IO_PENDING) {
                return fail(last_error_text());
            }
            if (!finish_overlapped(pipe_.get(), overlapped, stop_.get(), written))
                return fail(last_error_text());
            if (written == 0)
                return fail(system_error_text(ERROR_WRITE_FAULT));
            bytes.remove_prefix(written);
        }
        return {};
    }

    void shutdown() override {
        stopped_ = true;
        SetEvent(stop_.get());
    }

    Result<PipeCaller> peer() override {
        if (server_)
            return identify_client(pipe_.get());
        ULONG pid = 0;
        if (!GetNamedPipeServerProcessId(pipe_.get(), &pid))
            return fail(last_error_text());
        PipeCaller server;
        server.pid = pid;
        return server;
    }

  private:
    Win32Handle pipe_;
    bool server_;
    Win32Handle read_event_;
    Win32Handle write_event_;
    // Set once by shutdown(): every wait of this pipe ends on it.
    Win32Handle stop_;
    std::atomic<bool> stopped_{false};
};

class NamedPipeServer final : public PipeServer {
  public:
    NamedPipeServer(std::wstring name, PSECURITY_DESCRIPTOR descriptor, Win32Handle first)
        : name_(std::move(name)),
          descriptor_(descriptor),
          next_(std::move(first)),
          connect_event_(manual_reset_event()),
          cancel_(manual_reset_event()) {}
    ~NamedPipeServer() override {
        cancel();
        next_.reset();
        LocalFree(descriptor_);
    }

    Result<std::unique_ptr<PipeStream>> accept() override {
        if (!next_.valid()) {
            Result<Win32Handle> made = make_instance(name_, descriptor_, false);
            if (!made)
                return fail(made.error());
            next_ = std::move(made).value();
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = connect_event_.get();
        ResetEvent(overlapped.hEvent);
        if (!ConnectNamedPipe(next_.get(), &overlapped)) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_PENDING) {
                DWORD unused = 0;
                if (!finish_overlapped(next_.get(), overlapped, cancel_.get(), unused)) {
                    const DWORD wait_error = GetLastError();
                    if (wait_error == ERROR_OPERATION_ABORTED)
                        return std::unique_ptr<PipeStream>();
                    // A client that came and went before it was served: the instance is
                    // made ready for the next one.
                    DisconnectNamedPipe(next_.get());
                    return fail(system_error_text(wait_error));
                }
            } else if (error != ERROR_PIPE_CONNECTED) {
                DisconnectNamedPipe(next_.get());
                return fail(system_error_text(error));
            }
        }
        Win32Handle connected = std::move(next_);
        // The next instance exists before the connected one is handed out: the name is never
        // without an instance of ours while the service runs.
        Result<Win32Handle> made = make_instance(name_, descriptor_, false);
        if (made)
            next_ = std::move(made).value();
        return std::unique_ptr<PipeStream>(new OverlappedPipe(std::move(connected), true));
    }

    void cancel() override { SetEvent(cancel_.get()); }

    static Result<Win32Handle> make_instance(const std::wstring& name,
                                             PSECURITY_DESCRIPTOR descriptor, bool first) {
        SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
        const DWORD open_mode =
            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        const DWORD pipe_mode =
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
        HANDLE pipe = CreateNamedPipeW(name.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES,
                                       kPipeBufferBytes, kPipeBufferBytes, 0, &attributes);
        if (pipe == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // The first-instance flag's refusal: some other process holds the name.
            if (first && error == ERROR_ACCESS_DENIED)
                return fail(kPipeNameTaken);
            return fail(system_error_text(error));
        }
        return Win32Handle(pipe);
    }

  private:
    std::wstring name_;
    PSECURITY_DESCRIPTOR descriptor_;
    Win32Handle next_;
    Win32Handle connect_event_;
    Win32Handle cancel_;
};

// Whether any process serves the name now. Opening it is the one question every Windows (and
// Wine, which does not enforce the first-instance flag) answers the same way: only "no such
// pipe" means free; a pipe that is busy or refuses us exists all the same.
bool pipe_name_in_use(const std::wstring& name) {
    HANDLE probe = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                               SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        return true;
    }
    return GetLastError() != ERROR_FILE_NOT_FOUND;
}

}  // namespace

Result<std::unique_ptr<PipeServer>> PipeServer::create(const std::string& pipe_name) {
    const std::wstring name = to_wide(pipe_name);
    if (pipe_name_in_use(name))
        return fail(kPipeNameTaken);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kEnginePipeSddl, SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return fail(last_error_text());
    }
    Result<Win32Handle> first = NamedPipeServer::make_instance(name, descriptor, true);
    if (!first) {
        LocalFree(descriptor);
        return fail(first.error());
    }
    return std::unique_ptr<PipeServer>(
        new NamedPipeServer(name, descriptor, std::move(first).value()));
}

Result<std::unique_ptr<PipeStream>> connect_pipe_served_by(const std::string& pipe_name,
                                                           std::uint32_t server_pid,
                                                           std::chrono::milliseconds wait) {
    const std::wstring name = to_wide(pipe_name);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Read, and write data only: a client needs no right to make instances of the pipe, and
        // the pipe's access list grants users none. Identification level: the service may learn
        // who we are, but cannot act as us.
        HANDLE pipe = CreateFileW(
            name.c_str(), FILE_GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            Win32Handle owned(pipe);
            ULONG pid = 0;
            if (!GetNamedPipeServerProcessId(pipe, &pid))
                return fail(last_error_text());
            if (pid != server_pid)
                return fail(kPipeServedByStranger);
            return std::unique_ptr<PipeStream>(new OverlappedPipe(std::move(owned), false));
        }
        const DWORD error = GetLastError();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (error != ERROR_PIPE_BUSY || left.count() <= 0)
            return fail(system_error_text(error));
        WaitNamedPipeW(name.c_str(), static_cast<DWORD>(left.count()));
    }
}

Result<std::unique_ptr<PipeStream>> connect_service_pipe(const std::string& pipe_name,
                                                         const std::string& service_name,
                                                         std::chrono::milliseconds wait) {
    const Result<std::uint32_t> service_pid = running_service_pid(service_name);
    if (!service_pid)
        return fail(service_pid.error());
    return connect_pipe_served_by(pipe_name, service_pid.value(), wait);
}

}  // namespace corvane
