#pragma once
// What goes through the tunnel: the engine's per-second speed from its /traffic stream and the
// session's totals from its /connections list.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/engine/control_line.h"

namespace corvane {

inline constexpr const char* kTrafficEvent = "traffic";

struct TrafficFigures {
    // Bytes in the last second, both ways, as the engine counted them.
    std::int64_t up = 0;
    std::int64_t down = 0;
    // Bytes through the tunnel since the engine started.
    std::int64_t sent = 0;
    std::int64_t received = 0;

    bool operator==(const TrafficFigures&) const = default;
};

// {"up", "down", "sent", "received"}.
nlohmann::json to_json(const TrafficFigures& figures);

// Where the figures come from: the running engine's control line and its tunnel's outbound.
struct TrafficSource {
    ControlLineAccess line;
    std::string tunnel_tag;
    // Full mode: all the engine's traffic is the tunnel's.
    bool count_all = false;

    bool operator==(const TrafficSource&) const = default;
};

struct Speed {
    std::int64_t up = 0;
    std::int64_t down = 0;
};

// One line of the /traffic stream, {"up":N,"down":N}; nothing for anything else.
std::optional<Speed> parse_speed_line(std::string_view line);

// The outbound that is the tunnel: the one the delay is measured through when that names a server
// (full mode), else the first outbound that names one (combined mode, whose final is direct), else
// the first outbound.
std::string tunnel_outbound_tag(std::string_view config_json);

// The session's tunnel totals from successive /connections replies. With `count_all` (full mode)
// they are the engine's own totals; otherwise only connections whose chains include the tunnel's
// outbound count, and a connection that has closed keeps the bytes it was last seen with.
class TunnelTotals final {
  public:
    TunnelTotals(std::string tunnel_tag, bool count_all)
        : tunnel_tag_(std::move(tunnel_tag)), count_all_(count_all) {}

    // Takes one reply; false when it is not one (the totals stay as they were).
    bool take(const nlohmann::json& reply);
    std::int64_t sent() const { return sent_; }
    std::int64_t received() const { return received_; }

  private:
    struct Seen {
        std::int64_t upload = 0;
        std::int64_t download = 0;
    };
    std::string tunnel_tag_;
    bool count_all_;
    // Connections of the tunnel in the last reply, by id, and what closed ones carried.
    std::map<std::string, Seen> open_;
    std::int64_t closed_upload_ = 0;
    std::int64_t closed_download_ = 0;
    std::int64_t sent_ = 0;
    std::int64_t received_ = 0;
};

}  // namespace corvane
