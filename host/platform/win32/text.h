#pragma once
// Text at the border of the Win32 API, which speaks UTF-16: conversions and the system's own
// error texts.

#include <string>
#include <string_view>

namespace corvane {

// Ill-formed UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);
// A lone surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view utf16);

// The system's message for an error code (a GetLastError value or an HRESULT), as UTF-8, without
// the line end Windows puts after it.
std::string system_error_text(unsigned long code);
// The same for GetLastError().
std::string last_error_text();

}  // namespace corvane
