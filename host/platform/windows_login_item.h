#pragma once
// Starting the program at login on Windows: a value under the user's Run key.

#include <memory>

#include "platform/platform.h"

namespace corvane {

// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run, value "Corvane".
inline constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* kRunValueName = L"Corvane";
// Where Task Manager and Settings keep a user's "disabled" mark for a Run value of the same name.
inline constexpr const wchar_t* kStartupApprovedRunKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::unique_ptr<LoginItem> make_windows_login_item();

}  // namespace corvane
