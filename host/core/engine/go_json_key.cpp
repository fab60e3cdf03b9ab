/*
 * Folds JSON keys to one common spelling and compares a key with a field name by it. The
 * comparison tries plain equality first and folds both sides only when that fails.
 */
#include "core/engine/go_json_key.h"

namespace corvane {

std::optional<std::string> go_field_spelling(std::string_view key) {
    constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F, folds with s and S
    constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A, folds with k and K
    std::string out;
    out.reserve(key.size());
    // Each branch moves i by the bytes it consumed: one, two or three.
    for (std::size_t i = 0; i < key.size();) {
        const auto c = static_cast<unsigned char>(key[i]);
        if (c < 0x80) {
            out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
            ++i;
        } else if (key.substr(i, kLongS.size()) == kLongS) {
            out += 's';
            i += kLongS.size();
        } else if (key.substr(i, kKelvin.size()) == kKelvin) {
            out += 'k';
            i += kKelvin.size();
        } else {
            return std::nullopt;
        }
    }
    return out;
}

bool go_key_matches(std::string_view key, std::string_view field) {
    if (key == field)
        return true;
    const std::optional<std::string> folded_key = go_field_spelling(key);
    const std::optional<std::string> folded_field = go_field_spelling(field);
    // Both must have folded: two empty optionals would compare equal, and two unrelated keys would
    // match.
    return folded_key && folded_field && *folded_key == *folded_field;
}

}  // namespace corvane
