/*
 * Turns the text of a process id file into a 32-bit number, or nothing when it is not one.
 */
#include "core/engine/pid_file.h"

#include <limits>

#include "base/utf8.h"

namespace corvane {

std::optional<std::uint32_t> parse_pid(std::string_view utf8_text) {
    std::string_view digits = trim_unicode_whitespace(utf8_text);
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so value is at most 42949672959 here and a long run of digits
        // cannot wrap the 64 bits.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace corvane
