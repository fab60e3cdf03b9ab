#pragma once
// Where the delay is measured through: the first outbound of the engine configuration that names
// a server and its port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct LatencyTarget {
    std::string host;
    std::uint16_t port = 0;
    // The outbound's tag, by which the engine's control line names it; empty when it has none.
    std::string tag;

    bool operator==(const LatencyTarget&) const = default;
};

// Nothing when the text is not JSON or no outbound names both a server and a port in range.
std::optional<LatencyTarget> latency_target(std::string_view config_json);

}  // namespace corvane
