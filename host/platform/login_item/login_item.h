#pragma once
// The login item: starting the program when the user logs in.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane {

namespace fs = std::filesystem;

// Starting the program when the user logs in: an XDG autostart entry on Linux, a value under the
// user's Run key on Windows. One registration per user; writing it again replaces it.
class LoginItem {
  public:
    virtual ~LoginItem() = default;
    // Registers the absolute `executable` with `arguments` (plain texts, quoted here as the
    // system's format needs).
    virtual Result<void> register_program(const fs::path& executable,
                                          const std::vector<std::string>& arguments) = 0;
    // Removes the registration; none at all is no failure.
    virtual Result<void> unregister() = 0;
    // Whether the system would start the program at the next login.
    virtual Result<bool> is_registered() = 0;
};

// Linux: `$XDG_CONFIG_HOME/autostart` (default `~/.config/autostart`), looked up at every call.
// Windows: the user's Run key.
std::unique_ptr<LoginItem> make_login_item();

// Linux's entry. The Exec value for a program and its arguments, as it is written in the entry:
// each argument quoted where the Desktop Entry rules reserve one of its characters, '%' doubled
// (field codes), then escaped as a string value (backslash, line break, tab). Fails when a text is
// not UTF-8, which an entry must be.
Result<std::string> desktop_entry_exec(const fs::path& executable,
                                       const std::vector<std::string>& arguments);

// Windows' HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run, value "Corvane".
inline constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* kRunValueName = L"Corvane";
// Where Task Manager and Settings keep a user's "disabled" mark for a Run value of the same name.
inline constexpr const wchar_t* kStartupApprovedRunKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

}  // namespace corvane
