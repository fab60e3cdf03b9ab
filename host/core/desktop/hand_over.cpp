/*
 * Turns the text values of a hand-over into typed settings, names the modes, and tells which
 * connection phases permit one. Parsing has no failure path: unusable text ends in the ordinary
 * start or the default delay.
 */
#include "core/desktop/hand_over.h"

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

namespace corvane {
namespace {

// Normal has no row. Both lookups fall through to it, so the text "normal" parses to it like any
// unknown word.
constexpr std::array<std::pair<StartMode, std::string_view>, 3> kModeNames = {{
    {StartMode::TrayOnly, "tray-only"},
    {StartMode::Show, "show"},
    {StartMode::ConnectHidden, "connect-hidden"},
}};

// About a day: beyond it the page would never be given up in practice, and the number stays
// far from any overflow of the timer's milliseconds.
constexpr long long kLongestDelaySeconds = 86400;

}  // namespace

StartMode parse_start_mode(const char* value) {
    if (value == nullptr)
        return StartMode::Normal;
    for (const auto& [mode, name] : kModeNames) {
        if (name == value)
            return mode;
    }
    return StartMode::Normal;
}

std::string_view start_mode_name(StartMode mode) {
    for (const auto& [known, name] : kModeNames) {
        if (known == mode)
            return name;
    }
    return "normal";
}

std::optional<std::chrono::seconds> tray_only_delay(const char* value) {
    if (value == nullptr || *value == '\0')
        return kDefaultTrayOnlyDelay;
    long long seconds = 0;
    const char* end = value + std::strlen(value);
    const auto [stop, error] = std::from_chars(value, end, seconds);
    // from_chars stops at the first character it cannot use, so "60s" leaves stop short of end and
    // is refused whole; "-5" and "86401" fail the range.
    if (error != std::errc() || stop != end || seconds < 0 || seconds > kLongestDelaySeconds)
        return kDefaultTrayOnlyDelay;
    if (seconds == 0)
        return std::nullopt;
    return std::chrono::seconds(seconds);
}

bool may_hand_over(ConnectionPhase phase) {
    return phase == ConnectionPhase::Connected || phase == ConnectionPhase::Disconnected;
}

}  // namespace corvane
