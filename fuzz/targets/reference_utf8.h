/*
 * Decodes, checks, repairs, encodes and trims UTF-8 one scalar at a time. scalar_at takes the
 * length from the lead byte's bits and judges the value only once it is decoded; is_valid,
 * repaired and scalars step through a text by the length it returns. Where it finds nothing,
 * repaired asks starts_a_sequence, which works from byte ranges instead, how many bytes to
 * replace. trimmed goes through scalars and rebuilds its text with append. scalars and trimmed
 * need valid input, while is_valid and repaired take any bytes.
 */
#pragma once
// An independent UTF-8 reading for the fuzz targets to hold the host's helpers against: written
// from the definition (Unicode, chapter 3, table 3-7), sharing no code with host/base.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

// One decoded value and the bytes it took, 1 to 4. The length is never 0, so loops that add it to
// their position always advance.
struct Scalar {
    char32_t value;
    std::size_t length;
};

// The well-formed sequence at `pos`, if there is one.
inline std::optional<Scalar> scalar_at(std::string_view bytes, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[pos + i]); };
    // The lead is read before any bounds check, so `pos` must lie inside `bytes`.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        return Scalar{lead, 1};
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        // Continuation bytes with no lead (0x80 to 0xBF) and 0xF8 to 0xFF end here.
        return std::nullopt;
    }
    if (pos + length > bytes.size())
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC.
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // Indexed by length: the smallest value that needs that many bytes. C0 80 decodes to 0, below
    // 0x80, and is refused as overlong. The first two entries only keep the index aligned, since
    // one-byte sequences have returned already.
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Leads 0xF5 to 0xF7 pass the bit tests above and are caught by the upper limit here: F5 80 80
    // 80 gives 0x140000. ED A0 80 gives 0xD800, a surrogate.
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return Scalar{value, length};
}

inline bool is_valid(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto scalar = scalar_at(bytes, pos);
        if (!scalar)
            return false;
        pos += scalar->length;
    }
    return true;
}

// Whether `prefix` begins some well-formed sequence, by the rows of table 3-7: a lead byte, a
// second byte in the range its row allows, then any continuation bytes, short of the whole.
inline bool starts_a_sequence(std::string_view prefix) {
    struct Row {
        unsigned char lead_low, lead_high, second_low, second_high;
        std::size_t length;
    };
    // The narrowed second bytes do the work of the value checks in scalar_at: E0 from A0 and F0
    // from 90 exclude overlong forms, ED up to 9F excludes surrogates, F4 up to 8F stops at
    // U+10FFFF. C0, C1 and F5 upwards are in no row.
    static constexpr Row kRows[] = {
        {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
        {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
        {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(prefix[i]); };
    for (const Row& row : kRows) {
        // The empty test comes first because byte(0) must not be read from an empty prefix. Lead
        // ranges do not overlap, so at most one row gets past this.
        if (prefix.empty() || prefix.size() > row.length || byte(0) < row.lead_low ||
            byte(0) > row.lead_high)
            continue;
        bool fits = prefix.size() < 2 || (byte(1) >= row.second_low && byte(1) <= row.second_high);
        for (std::size_t i = 2; fits && i < prefix.size(); ++i) fits = (byte(i) & 0xC0) == 0x80;
        if (fits)
            return true;
    }
    return false;
}

// Does not check `c`: a surrogate or a value above 0x10FFFF would be written as ill-formed bytes.
// U+00E9 becomes C3 A9.
inline void append(std::string& out, char32_t c) {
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

// Each maximal ill-formed subpart (the longest start of some well-formed sequence, else one
// byte) becomes one U+FFFD.
inline std::string repaired(std::string_view bytes) {
    std::string out;
    for (std::size_t pos = 0; pos < bytes.size();) {
        if (const auto scalar = scalar_at(bytes, pos)) {
            out.append(bytes.substr(pos, scalar->length));
            pos += scalar->length;
            continue;
        }
        std::size_t subpart = 1;
        // Longest first, and three is enough: four fitting bytes would be a whole sequence, which
        // scalar_at has already taken. For E2 82 41, three bytes fail and two fit, so one U+FFFD
        // replaces E2 82 and 41 is read next.
        for (std::size_t length = 3; length > 1; --length) {
            if (pos + length <= bytes.size() && starts_a_sequence(bytes.substr(pos, length))) {
                subpart = length;
                break;
            }
        }
        append(out, 0xFFFD);
        pos += subpart;
    }
    return out;
}

// The White_Space property (Unicode PropList.txt).
inline bool is_white_space(char32_t c) {
    static constexpr char32_t kSpaces[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085,
                                           0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                           0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                           0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t space : kSpaces)
        if (c == space)
            return true;
    return false;
}

inline std::vector<Scalar> scalars(std::string_view valid) {
    std::vector<Scalar> out;
    for (std::size_t pos = 0; pos < valid.size();) {
        // Dereferenced without a check, so the input must have passed is_valid or come from
        // repaired.
        const Scalar scalar = *scalar_at(valid, pos);
        out.push_back(scalar);
        pos += scalar.length;
    }
    return out;
}

inline std::string trimmed(std::string_view valid) {
    const std::vector<Scalar> all = scalars(valid);
    std::size_t first = 0;
    // `last` is one past the final scalar kept. A text of white space alone brings `first` up to
    // `last` and gives an empty result; white space between other scalars stays.
    std::size_t last = all.size();
    while (first < last && is_white_space(all[first].value)) ++first;
    while (last > first && is_white_space(all[last - 1].value)) --last;
    std::string out;
    for (std::size_t i = first; i < last; ++i) append(out, all[i].value);
    return out;
}

}  // namespace reference
