/*
 * Checks, repairs, writes and trims UTF-8, and converts paths to and from it. Validation, repair
 * and trimming all read through decode_at, which returns a length of at least 1 even for
 * ill-formed input, so a caller that adds it always moves on. Repair and the Windows path
 * conversion write through append_utf8. No state is kept between calls.
 */
#include "base/utf8.h"

namespace corvane {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t code_point;  // kInvalid when the sequence is ill-formed
    std::size_t length;   // bytes taken: the sequence, or its maximal ill-formed subpart
};
// Lies above U+10FFFF, so no decoded value can be mistaken for it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Decodes the sequence at `pos`, following the Unicode rules for well-formed UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF).
Decoded decode_at(std::string_view bytes, std::size_t pos) {
    // Read without a check: `pos` must be less than bytes.size().
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t needed = 0;
    char32_t code_point = 0;
    // These bounds apply to the second byte only. Narrowing them rejects overlong forms,
    // surrogates and values above U+10FFFF before the value is complete: E0 80 stops at once, as
    // 80 is below A0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        code_point = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        code_point = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        // Covers 0x80 to 0xC1 and 0xF5 to 0xFF, which begin no well-formed sequence.
        return {kInvalid, 1};
    }
    std::size_t length = 1;
    for (std::size_t i = 0; i < needed; ++i) {
        if (pos + length >= bytes.size()) {
            return {kInvalid, length};
        }
        const auto byte = static_cast<unsigned char>(bytes[pos + length]);
        const bool in_range = i == 0 ? (byte >= low && byte <= high) : is_continuation(byte);
        if (!in_range) {
            // The byte that failed is not counted, since it may begin a sequence itself: E2 82 41
            // returns length 2 and leaves 41 for the next call.
            return {kInvalid, length};
        }
        code_point = (code_point << 6) | (byte & 0x3F);
        ++length;
    }
    return {code_point, length};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

// Windows paths are UTF-16 units, in which a lone surrogate has no text form.
std::string native_path_to_utf8(std::wstring_view units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto unit = static_cast<char32_t>(units[i]);
        // A high surrogate without a low one after it falls through to the last append, which
        // replaces that unit alone.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size()) {
            const auto next = static_cast<char32_t>(units[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        append_utf8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? kReplacement : unit);
    }
    return out;
}

// POSIX paths are bytes, which need not be UTF-8.
std::string native_path_to_utf8(std::string_view bytes) {
    return to_valid_utf8(bytes);
}

// Writes whatever it is given, so callers must keep surrogates and values above 0x10FFFF away.
// U+1F600 becomes F0 9F 98 80.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded d = decode_at(bytes, pos);
        if (d.code_point == kInvalid) {
            return false;
        }
        pos += d.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    // A first estimate, not a limit: a single ill-formed byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded d = decode_at(bytes, pos);
        if (d.code_point == kInvalid) {
            append_utf8(out, kReplacement);
        } else {
            out.append(bytes.substr(pos, d.length));
        }
        pos += d.length;
    }
    return out;
}

std::string path_to_utf8(const std::filesystem::path& path) {
    // The type of native() picks the overload: wide units on Windows, bytes on POSIX.
    return native_path_to_utf8(path.native());
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
    // The char8_t string tells std::filesystem that the text is UTF-8; plain char would be read in
    // the native narrow encoding, which on Windows need not be UTF-8.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The result is a view into the caller's bytes and lasts no longer than they do.
std::string_view trim_unicode_whitespace(std::string_view utf8) {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        const Decoded d = decode_at(utf8, begin);
        if (d.code_point == kInvalid || !is_white_space(d.code_point))
            break;
        begin += d.length;
    }
    std::size_t end = utf8.size();
    while (end > begin) {
        // Walks back over continuation bytes to the lead: for E3 80 80 (U+3000) from the last 80
        // to E3. It never goes below `begin`.
        std::size_t start = end - 1;
        while (start > begin && is_continuation(static_cast<unsigned char>(utf8[start]))) {
            --start;
        }
        const Decoded d = decode_at(utf8, start);
        // The length must reach `end` exactly. In 20 80 the space decodes with length 1, short of
        // the stray 80, so trimming stops and both bytes stay.
        if (d.code_point == kInvalid || start + d.length != end || !is_white_space(d.code_point)) {
            break;
        }
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

}  // namespace corvane
