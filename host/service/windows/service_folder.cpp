/*
 * Finds, secures and writes into the folder where the service keeps its files.
 * prepare_service_folder looks at what stands at the path, clears away links and folders with a
 * foreign owner, creates the folder and then sets owner and access list on it; the local helpers
 * tell who owns a folder and delete a tree. write_service_file puts a complete new file in place
 * by a rename and needs the folder to be there already. The functions share no state and report
 * failure through Result.
 */
#include "service/windows/service_folder.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <aclapi.h>  // these after <windows.h>
#include <sddl.h>
#include <shlobj.h>

#include <vector>

#include "platform/win32/handle.h"
#include "platform/win32/text.h"

namespace corvane {
namespace {

// Owns a block that a system call allocated with LocalAlloc, here a security descriptor. Copying
// is off because two owners would free the same block twice.
class LocalMemory {
  public:
    explicit LocalMemory(void* memory = nullptr) : memory_(memory) {}
    ~LocalMemory() {
        if (memory_ != nullptr)
            LocalFree(memory_);
    }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    // Lets a system call store its allocation here. Use it on an empty object only: a pointer
    // already held would be overwritten without being freed.
    void** out() { return &memory_; }
    void* get() const { return memory_; }

  private:
    void* memory_;
};

// Compares the SID with the user in this process's token. A token that can't be read counts as no,
// so an unconfirmed owner is treated as a stranger.
bool is_own_user(PSID sid) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return false;
    const Win32Handle token(raw);
    DWORD size = 0;
    // This call has no buffer and is expected to fail; it is made for the size, which depends on
    // the length of the SID.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
        return false;
    // User.Sid points into the buffer, so the vector has to live until the comparison is done.
    return EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) != FALSE;
}

Result<bool> owned_by_us(const std::wstring& dir) {
    // Will point into the descriptor's memory: it is not freed by itself, and the descriptor must
    // outlive the checks below.
    PSID owner = nullptr;
    LocalMemory descriptor;
    const DWORD error =
        GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, descriptor.out());
    if (error != ERROR_SUCCESS)
        return fail(system_error_text(error));
    return IsWellKnownSid(owner, WinLocalSystemSid) ||
           IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || is_own_user(owner);
}

// Removes the tree without following links: a link is removed itself, never what it names.
Result<void> remove_tree(const std::wstring& dir) {
    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &entry);
    // If the folder can't be listed, the loop is skipped and the RemoveDirectoryW at the end
    // supplies the error.
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = dir + L"\\" + name;
            const DWORD attributes = entry.dwFileAttributes;
            // Windows refuses to delete a read-only entry, so the attribute goes first.
            if (attributes & FILE_ATTRIBUTE_READONLY)
                SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
            // Only a real directory is entered. A junction or directory link has both attributes
            // and falls to the next branch, where the link alone is removed.
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                if (const Result<void> removed = remove_tree(path); !removed) {
                    FindClose(search);
                    return removed;
                }
            } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
                // Results are not checked here or below: an entry that stays keeps the folder
                // non-empty, and the final RemoveDirectoryW then fails.
                RemoveDirectoryW(path.c_str());
            } else {
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(search, &entry));
        // An open search keeps a handle on the directory, so it is closed before the folder itself
        // is removed.
        FindClose(search);
    }
    if (!RemoveDirectoryW(dir.c_str()))
        return fail(last_error_text());
    return {};
}

}  // namespace

Result<std::filesystem::path> default_service_folder() {
    // Read where the shell reads it, without the shell: a service that is still starting must not
    // wait on COM, whose own service the service manager can't start until this one reports in.
    wchar_t program_data[MAX_PATH];
    // In bytes, as RegGetValueW counts, not in characters.
    DWORD size = sizeof(program_data);
    if (RegGetValueW(HKEY_LOCAL_MACHINE,
                     L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
                     L"ProgramData", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, program_data,
                     &size) == ERROR_SUCCESS &&
        program_data[0] != L'\0') {
        return std::filesystem::path(program_data) / L"Corvane";
    }
    // Reached when the registry call fails or gives an empty string.
    PWSTR folder = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder);
    if (FAILED(result)) {
        // The shell wants the pointer freed after a failure too; CoTaskMemFree accepts null.
        CoTaskMemFree(folder);
        return fail(system_error_text(static_cast<unsigned long>(result)));
    }
    std::filesystem::path path(folder);
    CoTaskMemFree(folder);
    return path / L"Corvane";
}

Result<void> prepare_service_folder(const std::filesystem::path& dir) {
    const std::wstring path = dir.wstring();
    // Built before anything on disk is touched, so a failure here leaves an existing folder as it
    // was. The owner and dacl used further down point into it.
    LocalMemory descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kServiceFolderSddl, SDDL_REVISION_1,
                                                              descriptor.out(), nullptr)) {
        return fail(last_error_text());
    }

    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            // The directory call removes a directory link and the file call a file or file link;
            // neither touches the target.
            const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY)
                                     ? RemoveDirectoryW(path.c_str())
                                     : DeleteFileW(path.c_str());
            if (!removed)
                return fail(last_error_text());
        } else {
            const Result<bool> ours = owned_by_us(path);
            // An owner that can't be read is an error, not a reason to delete the folder.
            if (!ours)
                return fail(ours.error());
            if (!ours.value()) {
                if (const Result<void> removed = remove_tree(path); !removed)
                    return removed;
            }
        }
    }

    // Parents are whatever the system made them (%ProgramData% is always there); only the
    // folder itself is the service's.
    std::error_code ignored;
    // The error can be dropped: if the parent is missing, CreateDirectoryW fails next and that
    // error is returned.
    std::filesystem::create_directories(dir.parent_path(), ignored);
    // Given at creation, so that a new folder does not start out with the wider access it would
    // inherit from its parent.
    SECURITY_ATTRIBUTES security{sizeof(security), descriptor.get(), FALSE};
    if (!CreateDirectoryW(path.c_str(), &security) && GetLastError() != ERROR_ALREADY_EXISTS)
        return fail(last_error_text());

    // Set again on a folder that was already there: whatever widened it is undone, and what is in
    // it takes the list too.
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    GetSecurityDescriptorDacl(static_cast<PSECURITY_DESCRIPTOR>(descriptor.get()), &present, &dacl,
                              &defaulted);
    GetSecurityDescriptorOwner(static_cast<PSECURITY_DESCRIPTOR>(descriptor.get()), &owner,
                               &defaulted);
    // SetNamedSecurityInfoW takes a non-const pointer, hence the copy.
    std::wstring mutable_path = path;
    DWORD error = SetNamedSecurityInfoW(mutable_path.data(), SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                            PROTECTED_DACL_SECURITY_INFORMATION,
                                        owner, nullptr, dacl, nullptr);
    // Only a member of the Administrators may make them the owner; a test run as an ordinary user
    // keeps its own ownership and still sets the list.
    if (error == ERROR_INVALID_OWNER || error == ERROR_ACCESS_DENIED) {
        error =
            SetNamedSecurityInfoW(mutable_path.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr);
    }
    if (error != ERROR_SUCCESS)
        return fail(system_error_text(error));
    return {};
}

Result<void> write_service_file(const std::filesystem::path& path, std::string_view bytes) {
    // Made beside the target, so the rename stays within one folder: a path ending in "a.json" is
    // first written as "a.json.new".
    std::filesystem::path fresh = path;
    fresh += L".new";
    // A leftover of an interrupted write would make CREATE_NEW fail. CREATE_NEW in turn refuses a
    // name that exists, so an existing file or link is not opened.
    DeleteFileW(fresh.c_str());
    Win32Handle file(CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return fail(last_error_text());
    // Writes at most 1 MiB at a time and advances by what was really written: 2.5 MiB goes out as
    // 1, 1 and 0.5 when no write falls short. Empty input skips the loop and gives an empty file.
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD size =
            static_cast<DWORD>(bytes.size() < (1u << 20) ? bytes.size() : (1u << 20));
        if (!WriteFile(file.get(), bytes.data(), size, &written, nullptr) || written == 0) {
            // Taken first, since closing and deleting can change the last error.
            const std::string error = last_error_text();
            file.reset();
            DeleteFileW(fresh.c_str());
            return fail(error);
        }
        bytes.remove_prefix(written);
    }
    FlushFileBuffers(file.get());
    // The handle was opened without sharing, so the rename would fail while it is open.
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
