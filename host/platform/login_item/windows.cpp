#include "platform/login_item/login_item.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "platform/win32/command_line.h"
#include "platform/win32/text.h"

namespace corvane {
namespace {

Error registry_error(LSTATUS status) {
    return fail(system_error_text(static_cast<unsigned long>(status)));
}

// A missing value (or key) is no failure for a removal.
Result<void> delete_value(const wchar_t* key, const wchar_t* name) {
    const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND &&
        status != ERROR_PATH_NOT_FOUND) {
        return registry_error(status);
    }
    return {};
}

class RunKeyLoginItem final : public LoginItem {
  public:
    // The program's path always in quotes: Windows would otherwise try each space-separated prefix
    // of an unquoted path as a program ("C:\Program.exe" for "C:\Program Files\...").
    Result<void> register_program(const fs::path& executable,
                                  const std::vector<std::string>& arguments) override {
        if (!executable.is_absolute())
            return fail("Не удалось определить путь к программе для автозапуска.");
        // Separators as Windows writes them: a toolkit may hand over "C:/..." forms.
        std::wstring command = L"\"" + fs::path(executable).make_preferred().wstring() + L"\"";
        for (const std::string& argument : arguments) {
            command += L" " + to_wide(quote_windows_argument(argument));
        }
        const DWORD bytes = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
        const LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValueName, REG_SZ,
                                               command.c_str(), bytes);
        if (status != ERROR_SUCCESS)
            return registry_error(status);
        // A "disabled" mark the user once set in Task Manager would outlive the new value and keep
        // it from running; asking for the registration here is the user turning it on again.
        return delete_value(kStartupApprovedRunKey, kRunValueName);
    }

    Result<void> unregister() override {
        if (Result<void> removed = delete_value(kRunKey, kRunValueName); !removed.ok())
            return removed;
        return delete_value(kStartupApprovedRunKey, kRunValueName);
    }

    Result<bool> is_registered() override {
        const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValueName,
                                            RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                                            nullptr, nullptr, nullptr);
        if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND)
            return false;
        if (status != ERROR_SUCCESS)
            return registry_error(status);
        return true;
    }
};

}  // namespace

std::unique_ptr<LoginItem> make_login_item() {
    return std::make_unique<RunKeyLoginItem>();
}

}  // namespace corvane
