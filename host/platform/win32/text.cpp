/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into readable UTF-8. For a
 * failed call, last_error_text takes the thread's error code, system_error_text looks up its
 * message, and to_utf8 converts that.
 */
#include "platform/win32/text.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "base/utf8.h"

namespace corvane {

std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty())
        return {};
    const int size = static_cast<int>(utf8.size());
    // The first call only measures. With an explicit length no terminator is counted: the two
    // bytes of U+00E9 give one unit.
    const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), units);
    return wide;
}

std::string to_utf8(std::wstring_view utf16) {
    return native_path_to_utf8(utf16);
}

std::string system_error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
        // No message for this code on this system: the number is all there is to pass on.
        return "Windows error " + std::to_string(code);
    }
    std::wstring_view message(buffer, length);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n')) {
        message.remove_suffix(1);
    }
    std::string text = to_utf8(message);
    // The system allocated this buffer and message only views it, so it is freed after the
    // conversion.
    LocalFree(buffer);
    return text;
}

std::string last_error_text() {
    return system_error_text(GetLastError());
}

}  // namespace corvane
