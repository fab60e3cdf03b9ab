// The UTF-8 helpers against an independent reading: validity, repair (one U+FFFD per maximal
// ill-formed subpart), white-space trimming, and UTF-16 paths (lone surrogates become U+FFFD).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "reference_utf8.h"

namespace {

void require(bool holds) {
    if (!holds)
        std::abort();
}

// Windows paths: 16-bit units, read as UTF-16 by the reference.
std::string reference_utf16(const std::u16string& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t unit = units[i];
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        // A high unit counts as half of a pair only if a low one follows: D83D DE00 gives 0x10000
        // + 0xF400 + 0x200 = U+1F600.
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            reference::append(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Only this unit is used up, so in D83D D83D DE00 the first becomes U+FFFD and the
            // other two still pair.
            reference::append(out, 0xFFFD);
        } else {
            reference::append(out, unit);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const bool valid = corvane::is_valid_utf8(bytes);
    require(valid == reference::is_valid(bytes));

    const std::string repaired = corvane::to_valid_utf8(bytes);
    require(repaired == reference::repaired(bytes));
    require(corvane::is_valid_utf8(repaired));
    // Repair must leave text that is already valid untouched.
    require(!valid || repaired == bytes);
    require(corvane::native_path_to_utf8(bytes) == repaired);

    const std::string_view trimmed = corvane::trim_unicode_whitespace(repaired);
    require(trimmed == reference::trimmed(repaired));
    // A view into the text it trims, not a copy.
    require(trimmed.empty() ||
            (trimmed.data() >= repaired.data() &&
             trimmed.data() + trimmed.size() <= repaired.data() + repaired.size()));

    // Each scalar must encode to as many bytes as it took up in the repaired text, three for
    // U+FFFD.
    for (const reference::Scalar& scalar : reference::scalars(repaired)) {
        std::string encoded;
        corvane::append_utf8(encoded, scalar.value);
        require(encoded.size() == scalar.length);
    }

    std::u16string units;
    std::wstring wide;
    // Two bytes make a unit, low byte first: 3D D8 is 0xD83D. An odd last byte is dropped.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        units.push_back(unit);
        // One 16-bit unit goes in each element, even where wchar_t is wider, so surrogate pairs
        // reach the helper unjoined.
        wide.push_back(static_cast<wchar_t>(unit));
    }
    require(corvane::native_path_to_utf8(std::wstring_view(wide)) == reference_utf16(units));
    return 0;
}
