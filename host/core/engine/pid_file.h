#pragma once
// Reading the engine's process id back from the file the launch script writes.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

// Parses a process id: Unicode white space around it is ignored, then an optional "+" and decimal
// digits only (leading zeros allowed). Anything else, or a value above 4294967295, gives nothing.
std::optional<std::uint32_t> parse_pid(std::string_view utf8_text);

}  // namespace corvane
