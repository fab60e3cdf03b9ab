// The instance lock on Windows: a named mutex in the session's own namespace (Local\), whose access
// list admits the user alone, so neither another session nor another user of this one can take
// or hold the name. The system closes it with the process however it ends.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After <windows.h>, which it builds on:
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/instance_lock/instance_lock.h"
#include "platform/platform.h"
#include "platform/win32/text.h"

namespace corvane {
namespace {

HANDLE held = nullptr;
std::wstring held_name;

// "D:P(A;;GA;;;<the user's SID>)": full access for the user, nothing for anyone else.
std::wstring owner_only_descriptor() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::wstring sddl;
    wchar_t* sid = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
        sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
        LocalFree(sid);
    }
    CloseHandle(token);
    return sddl;
}

}  // namespace

Result<fs::path> instance_folder(const fs::path& config_dir) {
    if (Result<void> made = create_private_directories(config_dir); !made.ok())
        return fail(made.error());
    return config_dir;
}

Result<InstanceLock> take_instance_lock(const fs::path&, const std::string& name) {
    const std::wstring full_name = L"Local\\" + to_wide(name);
    if (held != nullptr && held_name == full_name)
        return InstanceLock::Taken;
    const std::wstring sddl = owner_only_descriptor();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (sddl.empty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                            sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return fail(last_error_text());
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    HANDLE mutex = CreateMutexW(&attributes, FALSE, full_name.c_str());
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (mutex == nullptr)
        return fail(system_error_text(error));  // ERROR_ACCESS_DENIED: the name is not ours
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return InstanceLock::HeldElsewhere;
    }
    if (held != nullptr)
        CloseHandle(held);
    held = mutex;
    held_name = full_name;
    return InstanceLock::Taken;
}

void keep_instance_lock_across_exec(bool) {}

bool local_peer_is_this_user(std::intptr_t) {
    return true;
}

}  // namespace corvane
