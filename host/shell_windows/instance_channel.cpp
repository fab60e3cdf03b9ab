/*
 * Lets a later launch ask the running instance for its window over a named pipe. The instance that
 * holds the lock calls listen(), which makes the pipe, publishes its address and starts a thread
 * that serves one client after another. A later launch reaches hand_over() through claim(), reads
 * the published address and writes a fixed request. The thread uses address_ and stopping_ of the
 * object, so the destructor stops and joins it.
 */
#include "shell_windows/instance_channel.h"

#include <windows.h>

#include <sddl.h>

#include <memory>

#include "core/desktop/instance_claim.h"
#include "platform/instance_lock/instance_lock.h"
#include "platform/win32/text.h"

namespace corvane {
namespace {

// Sent and compared without the terminating zero: sizeof is 10, the request 9 bytes.
constexpr char kActivate[] = "activate\n";

// "D:P(A;;GA;;;<this user's SID>)": the pipe is this user's alone.
std::wstring owner_only_sddl() {
    // The result is a protected access list with a single entry, full access for this user's SID;
    // whoever is not listed gets none. An empty string means failure, and listen() then gives up
    // instead of making a pipe with default access.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    // Called without a buffer only to learn the size, which varies with the length of the SID.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<unsigned char[]>(size);
    std::wstring sddl;
    if (GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
        LPWSTR sid = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid)) {
            sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return sddl;
}

}  // namespace

InstanceChannel::InstanceChannel(std::filesystem::path folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)) {}

InstanceChannel::~InstanceChannel() {
    // Nothing to stop if listen() was not called or failed before it started the thread.
    if (!listener_.joinable())
        return;
    // Set before the wake-up connection, so that the thread sees it as soon as ConnectNamedPipe
    // returns.
    stopping_ = true;
    // The listener waits for a client: one that says nothing wakes it.
    HANDLE wake = CreateFileW(address_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (wake != INVALID_HANDLE_VALUE)
        CloseHandle(wake);
    listener_.join();
}

Result<bool> InstanceChannel::claim(bool activate) {
    // No start again on Windows: tray-only is this process without its page.
    return claim_instance_lock(folder_, name_, activate, false, [this] { return hand_over(); });
}

// True only if all 9 bytes were written; false when no address is published or the pipe cannot be
// opened.
bool InstanceChannel::hand_over() {
    const std::wstring address = to_wide(read_instance_channel(folder_, name_));
    if (address.empty())
        return false;
    // Identification only: whoever serves the pipe may learn who asks, never act as this user.
    HANDLE pipe = CreateFileW(address.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    // The pipe has one instance, so a second launch at the same moment finds it busy. It waits up
    // to 1000 ms for a free one and tries once more.
    if (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY &&
        WaitNamedPipeW(address.c_str(), 1000)) {
        pipe = CreateFileW(address.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    }
    if (pipe == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool sent = WriteFile(pipe, kActivate, sizeof kActivate - 1, &written, nullptr) &&
                      written == sizeof kActivate - 1;
    FlushFileBuffers(pipe);
    CloseHandle(pipe);
    return sent;
}

Result<void> InstanceChannel::listen(std::function<void()> on_activate) {
    // A name of this process's own: one a crashed run left behind is never in the way.
    address_ = L"\\\\.\\pipe\\" + to_wide(name_) + L"." + std::to_wstring(GetCurrentProcessId());
    const std::wstring sddl = owner_only_sddl();
    if (sddl.empty())
        return fail(last_error_text());
    // The first instance is made here, so that a failure is told now and the name is ours.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return fail(last_error_text());
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // Made before its address is published, so a launch that reads the address finds a pipe behind
    // it. The call fails if a pipe of this name already exists.
    HANDLE first = CreateNamedPipeW(
        address_.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64, 0,
        &attributes);
    if (first == INVALID_HANDLE_VALUE) {
        // Read before LocalFree, which could change the last error.
        const std::string why = last_error_text();
        LocalFree(descriptor);
        return fail(why);
    }
    if (Result<void> published = publish_instance_channel(folder_, name_, to_utf8(address_));
        !published.ok()) {
        CloseHandle(first);
        LocalFree(descriptor);
        return published;
    }
    // From here the thread owns the pipe and the descriptor. It builds its own SECURITY_ATTRIBUTES
    // because the one above ends with listen().
    listener_ = std::thread([this, first, descriptor, on_activate = std::move(on_activate)] {
        HANDLE pipe = first;
        SECURITY_ATTRIBUTES again{sizeof again, descriptor, FALSE};
        while (!stopping_ && pipe != INVALID_HANDLE_VALUE) {
            // A client may connect between the making of the pipe and this call; the call then
            // reports failure with ERROR_PIPE_CONNECTED, though the connection is good.
            if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
                char request[sizeof kActivate] = {};
                DWORD got = 0;
                DWORD total = 0;
                // A byte pipe may deliver the request in pieces: after 4 bytes the next read asks
                // for the remaining 5. The loop also ends when the client closes its end.
                while (
                    total < sizeof kActivate - 1 &&
                    ReadFile(pipe, request + total, sizeof kActivate - 1 - total, &got, nullptr) &&
                    got > 0) {
                    total += got;
                }
                // Only a launch that asks for the window gets it.
                if (!stopping_ && std::string_view(request, total) == kActivate)
                    on_activate();
            }
            // The old instance has to be closed before the next is made, as only one may exist. If
            // making it fails, the loop ends and the descriptor is freed.
            DisconnectNamedPipe(pipe);
            CloseHandle(pipe);
            if (stopping_)
                break;
            pipe = CreateNamedPipeW(
                address_.c_str(), PIPE_ACCESS_INBOUND,
                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                64, 0, &again);
        }
        LocalFree(descriptor);
    });
    return {};
}

}  // namespace corvane
