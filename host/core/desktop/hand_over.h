#pragma once
// While its window stays hidden, the program gives up the web engine and keeps only what the
// tray needs: it starts itself again in a tray-only mode, and again with the page when the user
// comes back. Which mode a run starts in travels in an environment variable, read and removed at
// start, so the program's command line stays the user's and no child inherits it.

#include <chrono>
#include <optional>
#include <string_view>

#include "core/connection/state.h"

namespace corvane {

enum class StartMode {
    // An ordinary start: the window with the page.
    Normal,
    // The tray, the single-instance listener and the connection; no web engine.
    TrayOnly,
    // Back from tray-only: the window with the page, shown at once.
    Show,
    // Back from tray-only for "Подключить": the page loads unseen and connects as its power
    // button would.
    ConnectHidden,
};

inline constexpr const char* kHandOverVariable = "CORVANE_HAND_OVER";
// Seconds the window stays hidden before the web engine is given up; 0 keeps it for good.
// Tests shorten it.
inline constexpr const char* kTrayOnlyDelayVariable = "CORVANE_TRAY_ONLY_AFTER_SECONDS";
inline constexpr std::chrono::seconds kDefaultTrayOnlyDelay{60};

// A missing or unknown value is an ordinary start.
StartMode parse_start_mode(const char* value);
std::string_view start_mode_name(StartMode mode);

// The delay from its variable's value; nothing when the page is never to be given up. A value
// that is not a whole number of seconds leaves the default.
std::optional<std::chrono::seconds> tray_only_delay(const char* value);

// Only a settled connection is handed over: a start or a stop under way belongs to this run
// (it may be waiting for the user's answer to an elevation prompt).
bool may_hand_over(ConnectionPhase phase);

}  // namespace corvane
