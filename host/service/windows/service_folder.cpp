#include "service/windows/service_folder.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <aclapi.h>  // these after <windows.h>
#include <sddl.h>
#include <shlobj.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/win32/handle.h"
#include "platform/win32/text.h"

namespace corvane {
namespace {

class LocalMemory {
  public:
    explicit LocalMemory(void* memory = nullptr) : memory_(memory) {}
    ~LocalMemory() {
        if (memory_ != nullptr)
            LocalFree(memory_);
    }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    void** out() { return &memory_; }
    void* get() const { return memory_; }

  private:
    void* memory_;
};

bool is_own_user(PSID sid) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return false;
    const Win32Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
        return false;
    return EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) != FALSE;
}

bool trusted_sid(PSID sid) {
    return IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || is_own_user(sid);
}

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return "?";
    const std::string utf8 = to_utf8(text);
    LocalFree(text);
    return utf8;
}

// Why the folder behind the handle is not the service's own, or nothing when it is.
std::optional<std::string> foreign_reason(HANDLE folder) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(folder, FileAttributeTagInfo, &tag, sizeof(tag)))
        return "its attributes could not be read: " + last_error_text();
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return std::string("it is a link (a reparse point)");
    if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::string("it is not a folder");
    PSID owner = nullptr;
    PACL dacl = nullptr;
    LocalMemory descriptor;
    const DWORD error = GetSecurityInfo(
        folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
        nullptr, &dacl, nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.out()));
    if (error != ERROR_SUCCESS)
        return "its owner could not be read: " + system_error_text(error);
    if (owner == nullptr || !trusted_sid(owner))
        return "it belongs to " + (owner == nullptr ? std::string("nobody") : sid_text(owner));
    if (dacl == nullptr)
        return std::string("it has no access list: everyone may use it");
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry))
            return std::string("its access list could not be read");
        const auto* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;  // a denial grants nothing
        PSID grantee = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
        if (!trusted_sid(grantee))
            return "its access list lets in " + sid_text(grantee);
    }
    return std::nullopt;
}

}  // namespace

std::filesystem::path default_service_folder(const std::filesystem::path& install_dir) {
    return install_dir / L"data";
}

Result<void> prepare_service_folder(const std::filesystem::path& dir) {
    const std::wstring path = dir.wstring();
    LocalMemory descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kServiceFolderSddl, SDDL_REVISION_1,
                                                              descriptor.out(), nullptr)) {
        return fail(last_error_text());
    }
    // Made with its access list when missing; one already there (the installer's, or the last
    // start's) is checked like any other.
    // Parents are whatever made them (the installer, the system); only the folder itself is the
    // service's.
    std::error_code ignored;
    std::filesystem::create_directories(dir.parent_path(), ignored);
    SECURITY_ATTRIBUTES security{sizeof(security), descriptor.get(), FALSE};
    if (!CreateDirectoryW(path.c_str(), &security) && GetLastError() != ERROR_ALREADY_EXISTS)
        return fail(dir.string() + ": " + last_error_text());

    // The folder itself, never what a link in its place names; held without sharing deletion,
    // so it can't be swapped while it is looked at.
    const Win32Handle folder(CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                         nullptr));
    if (!folder.valid())
        return fail(dir.string() + ": " + last_error_text());
    // The name's own attributes too, a second look at what the handle said.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return fail(dir.string() +
                    " is not this service's own folder (it is a link (a reparse point)); the "
                    "service does not start until an administrator removes it");
    }
    if (const std::optional<std::string> reason = foreign_reason(folder.get())) {
        return fail(dir.string() + " is not this service's own folder (" + *reason +
                    "); the service does not start until an administrator removes it");
    }
    return {};
}

Result<void> write_service_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path fresh = path;
    fresh += L".new";
    DeleteFileW(fresh.c_str());
    Win32Handle file(CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return fail(last_error_text());
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD size =
            static_cast<DWORD>(bytes.size() < (1u << 20) ? bytes.size() : (1u << 20));
        if (!WriteFile(file.get(), bytes.data(), size, &written, nullptr) || written == 0) {
            const std::string error = last_error_text();
            file.reset();
            DeleteFileW(fresh.c_str());
            return fail(error);
        }
        bytes.remove_prefix(written);
    }
    FlushFileBuffers(file.get());
    file.reset();
    if (!MoveFileExW(fresh.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const std::string error = last_error_text();
        DeleteFileW(fresh.c_str());
        return fail(error);
    }
    return {};
}

}  // namespace corvane
