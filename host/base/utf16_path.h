#pragma once
// Paths as UTF-16 text, the form toolkits such as Qt keep text in. Never through the ANSI code
// page (path::string() on Windows), which garbles a name it cannot represent or throws.

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// Windows: the path's own UTF-16 units, unchanged. POSIX: the path's bytes read as UTF-8, an
// ill-formed sequence becoming U+FFFD.
std::u16string path_to_utf16(const std::filesystem::path& path);

// Windows: the units, unchanged. POSIX: the text as UTF-8 bytes, a lone surrogate becoming
// U+FFFD.
std::filesystem::path path_from_utf16(std::u16string_view text);

}  // namespace corvane
