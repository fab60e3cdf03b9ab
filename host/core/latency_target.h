#pragma once
// Where the latency is measured to: the first outbound of the engine configuration that names a
// server and its port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct LatencyTarget {
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const LatencyTarget&) const = default;
};

// Nothing when the text is not JSON or no outbound names both a server and a port in range.
std::optional<LatencyTarget> latency_target(std::string_view config_json);

}  // namespace corvane
