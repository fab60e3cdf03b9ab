#pragma once
// How the engine's JSON decoder matches an object key to an option field: the exact name first,
// else the first field whose name is equal under Go's simple Unicode case folding.

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The one spelling every key that the decoder takes for the same option field folds to: ASCII
// letters in lower case, U+017F (ſ) as "s" and U+212A (the Kelvin sign) as "k", the only runes
// outside ASCII whose fold orbit holds an ASCII letter. Option names are ASCII, so a key with
// any other rune outside ASCII matches none of them and comes back as nothing.
std::optional<std::string> go_field_spelling(std::string_view key);

// Whether the decoder would fill the field named `field` (ASCII) from `key`.
bool go_key_matches(std::string_view key, std::string_view field);

}  // namespace corvane
