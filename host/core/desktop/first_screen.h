#pragma once
// What the page needs for its first frame, handed to it in the script that creates its host
// object: the page can then choose and draw its first screen without a call to the host, whose
// answer would only come after the page's scripts have run and the channel has been set up.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/connection/state.h"

namespace corvane {

struct FirstScreen {
    // The stored account key ("" when signed out) or the text of why it could not be read;
    // nothing when it was not read in time, and the page asks for it as before.
    std::optional<Result<std::string>> account_key;
    ConnectionState connection;
};

// {"connection": {...}, "accountKey": "..."} or {..., "accountKeyError": "text"}: the key's
// members are left out when it was not read in time.
nlohmann::json first_screen_json(const FirstScreen& first);

// The data as a JavaScript expression to place inside a script's source: JSON, with everything
// outside ASCII escaped, so no character of a key or an error text can end a string or a line
// early, and the script's text encoding does not matter.
std::string first_screen_literal(const nlohmann::json& data);

// Marks the place in the host object's script where the data go; it reads as "no data", which is
// what a page gets when the host hands it none.
inline constexpr const char* kFirstScreenPlaceholder = "/* first screen */ null";

// `script` with its placeholder replaced by `data`'s literal (null: no data). A script without
// exactly one placeholder is refused: the data would be lost, or placed twice.
Result<std::string> with_first_screen(std::string_view script, const nlohmann::json& data);

}  // namespace corvane
