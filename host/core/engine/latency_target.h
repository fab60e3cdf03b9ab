#pragma once
// Where the delay is measured through: the outbound that carries the traffic, as the engine
// picks it: route.final (else the first outbound), through selectors' defaults, an outbound or
// endpoint named by its tag or, untagged, by its index as the engine names it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct LatencyTarget {
    // The server the traffic reaches first, when the configuration names one; else empty and 0.
    std::string host;
    std::uint16_t port = 0;
    // The name the engine's control line knows the outbound by: its tag, or its index.
    std::string tag;

    bool operator==(const LatencyTarget&) const = default;
};

// Nothing when the text is not JSON or the traffic leaves through nothing a delay can be
// measured through (direct, block, a missing or looping name).
std::optional<LatencyTarget> latency_target(std::string_view config_json);

}  // namespace corvane
