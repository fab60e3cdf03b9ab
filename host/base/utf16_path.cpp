/*
 * Converts paths to UTF-16 text and back, with one pair of functions for each platform. On Windows
 * the units are copied one by one, so even a lone surrogate survives the round trip. Elsewhere the
 * two helpers decode and encode UTF-8, and a name with ill-formed bytes does not come back the
 * same, because U+FFFD has taken their place.
 */
#include "base/utf16_path.h"

#include "base/utf8.h"

namespace corvane {
namespace {

[[maybe_unused]] std::u16string utf8_to_utf16(std::string_view bytes) {
    // Repairing first guarantees that each lead byte has all its continuation bytes, so the loop
    // can read text[i + k] without bounds or range checks.
    const std::string text = to_valid_utf8(bytes);
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code_point = length == 1   ? lead
                              : length == 2 ? lead & 0x1F
                              : length == 3 ? lead & 0x0F
                                            : lead & 0x07;
        for (std::size_t k = 1; k < length; ++k)
            code_point = (code_point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += length;
        if (code_point < 0x10000) {
            out.push_back(static_cast<char16_t>(code_point));
        } else {
            // U+1F600 leaves 0xF600: the top ten bits give D83D, the low ten DE00.
            code_point -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
        }
    }
    return out;
}

[[maybe_unused]] std::string utf16_to_utf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Only this unit is consumed; the one after it is examined afresh and may start a
            // pair.
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

}  // namespace

#ifdef _WIN32

std::u16string path_to_utf16(const std::filesystem::path& path) {
    const std::wstring& units = path.native();
    return std::u16string(units.begin(), units.end());
}

std::filesystem::path path_from_utf16(std::u16string_view text) {
    return std::filesystem::path(std::wstring(text.begin(), text.end()));
}

#else

std::u16string path_to_utf16(const std::filesystem::path& path) {
    return utf8_to_utf16(path.native());
}

std::filesystem::path path_from_utf16(std::u16string_view text) {
    return std::filesystem::path(utf16_to_utf8(text));
}

#endif

}  // namespace corvane
