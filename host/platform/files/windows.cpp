// Windows has no mode bits: a new file or folder takes the access list of the folder it is made
// in, and the roaming application-data folder is the user's own (the user, SYSTEM and the
// administrators). Nothing is narrowed here; what matters is that nothing widens it.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After <windows.h>, which it builds on:
#include <shlobj.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/files/files.h"
#include "platform/win32/text.h"

namespace corvane {

Result<void> create_private_directories(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return fail(ec.message());
    return {};
}

// Written to a new file beside it, flushed to the disk, then moved over the old one with the move
// itself written through: after a power loss the name leads to the old contents or the new, never
// to an empty file.
Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
    fs::path temporary = path;
    temporary += L".new-" + std::to_wstring(GetCurrentProcessId());
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return fail(last_error_text());
    bool written = true;
    while (written && !bytes.empty()) {
        DWORD count = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        written = WriteFile(file, bytes.data(), chunk, &count, nullptr) && count > 0;
        bytes.remove_prefix(count);
    }
    written = written && FlushFileBuffers(file);
    std::string error = written ? std::string() : last_error_text();
    CloseHandle(file);
    if (written && !MoveFileExW(temporary.c_str(), path.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = last_error_text();
        written = false;
    }
    if (!written) {
        DeleteFileW(temporary.c_str());
        return fail(error);
    }
    return {};
}

// Flushed as any private file: the saving was measured on the POSIX path only.
Result<void> write_private_boot_file(const fs::path& path, std::string_view bytes) {
    return write_private_file(path, bytes);
}

namespace {

Result<fs::path> known_folder(REFKNOWNFOLDERID id) {
    wchar_t* path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &path);
    if (FAILED(result)) {
        CoTaskMemFree(path);
        return fail(system_error_text(static_cast<unsigned long>(result)));
    }
    fs::path folder(path);
    CoTaskMemFree(path);
    return folder;
}

class ShellFolders final : public KnownFolders {
  public:
    Result<fs::path> roaming_app_data() override { return known_folder(FOLDERID_RoamingAppData); }
    Result<fs::path> local_app_data() override { return known_folder(FOLDERID_LocalAppData); }

    // The installer puts the resources (the engine among them) beside the executable.
    Result<fs::path> resource_dir() override { return executable_dir(); }

    Result<fs::path> executable_dir() override {
        std::wstring buffer(MAX_PATH, L'\0');
        for (;;) {
            const DWORD length =
                GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (length == 0)
                return fail(last_error_text());
            if (length < buffer.size()) {
                buffer.resize(length);
                return fs::path(buffer).parent_path();
            }
            buffer.resize(buffer.size() * 2);  // the path was cut short
        }
    }
};

}  // namespace

std::unique_ptr<KnownFolders> make_known_folders() {
    return std::make_unique<ShellFolders>();
}

}  // namespace corvane
