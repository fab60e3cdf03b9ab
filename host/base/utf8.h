#pragma once
// UTF-8 helpers for texts that cross into or out of the host: file contents, paths in scripts.

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

bool is_valid_utf8(std::string_view bytes);

// Replaces every ill-formed sequence by U+FFFD (one per maximal ill-formed subpart).
std::string to_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t code_point);

// A path as UTF-8 text; whatever part of it has no text form becomes U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

// The two forms a native path takes: bytes (POSIX) and UTF-16 units (Windows).
std::string native_path_to_utf8(std::string_view bytes);
std::string native_path_to_utf8(std::wstring_view units);

std::filesystem::path path_from_utf8(std::string_view utf8);

// Strips characters with the Unicode White_Space property from both ends of valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view utf8);

}  // namespace corvane
