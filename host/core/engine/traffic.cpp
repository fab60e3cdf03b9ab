/*
 * Works out which outbound is the tunnel and turns the engine's JSON replies into byte counts. The
 * tag from tunnel_outbound_tag is what TunnelTotals looks for in a connection's chains when it is
 * not counting everything. TunnelTotals carries state from reply to reply, so one object has to
 * see the successive replies of one engine run. Figures that are missing or malformed are mostly
 * refused through count_of, which the speed and the totals share.
 */
#include "core/engine/traffic.h"

#include <cmath>

#include "core/engine/latency_target.h"

namespace corvane {
namespace {

using nlohmann::json;

// Reads a non-negative count. A fraction is cut off, 12.7 giving 12, and a float above 9e15 is
// refused, while a larger unsigned integer is capped at 9000000000000000. That bound lies below
// 2^53, so a double holds it exactly.
std::optional<std::int64_t> count_of(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    if (it->is_number_float()) {
        const double value = it->get<double>();
        if (!std::isfinite(value) || value < 0 || value > 9e15)
            return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 9e15));
    // What is left is a signed integer, the form in which the parser stores negative numbers.
    const std::int64_t value = it->get<std::int64_t>();
    return value < 0 ? std::nullopt : std::optional<std::int64_t>(value);
}

bool goes_through(const json& connection, const std::string& tag) {
    const auto chains = connection.find("chains");
    // An empty tag matches no connection, so a configuration without a usable outbound counts
    // nothing.
    if (tag.empty() || chains == connection.end() || !chains->is_array())
        return false;
    for (const json& outbound : *chains) {
        if (outbound.is_string() && outbound.get<std::string>() == tag)
            return true;
    }
    return false;
}

}  // namespace

json to_json(const TrafficFigures& figures) {
    return {{"up", figures.up},
            {"down", figures.down},
            {"sent", figures.sent},
            {"received", figures.received}};
}

std::optional<Speed> parse_speed_line(std::string_view line) {
    const json value = json::parse(line, nullptr, false);
    if (!value.is_object())
        return std::nullopt;
    const std::optional<std::int64_t> up = count_of(value, "up");
    const std::optional<std::int64_t> down = count_of(value, "down");
    if (!up || !down)
        return std::nullopt;
    return Speed{*up, *down};
}

std::string tunnel_outbound_tag(std::string_view config_json) {
    // Full mode: what no rule routes elsewhere goes through the server the delay is measured
    // through. Combined mode leaves that to direct, and the tunnel is the outbound that names a
    // server.
    if (const std::optional<LatencyTarget> target = latency_target(config_json);
        target && !target->host.empty() && !target->tag.empty())
        return target->tag;
    const json config = json::parse(config_json, nullptr, false);
    if (!config.is_object())
        return {};
    const auto outbounds = config.find("outbounds");
    if (outbounds == config.end() || !outbounds->is_array() || outbounds->empty())
        return {};
    // The engine knows an untagged outbound by its index.
    const auto name_of = [](const json& outbound, std::size_t index) {
        // For example, an outbound without a tag in third place is called "2".
        const auto tag = outbound.find("tag");
        return tag != outbound.end() && tag->is_string() ? tag->get<std::string>()
                                                         : std::to_string(index);
    };
    for (std::size_t i = 0; i < outbounds->size(); ++i) {
        const json& outbound = (*outbounds)[i];
        if (!outbound.is_object())
            continue;
        const auto server = outbound.find("server");
        if (server != outbound.end() && server->is_string() && !server->get<std::string>().empty())
            return name_of(outbound, i);
    }
    // No outbound names a server, so the first one stands for the tunnel.
    return outbounds->front().is_object() ? name_of(outbounds->front(), 0) : std::string();
}

bool TunnelTotals::take(const json& reply) {
    if (!reply.is_object())
        return false;
    if (count_all_) {
        const std::optional<std::int64_t> upload = count_of(reply, "uploadTotal");
        const std::optional<std::int64_t> download = count_of(reply, "downloadTotal");
        // Both totals must be there before either is stored, so a refused reply changes nothing.
        if (!upload || !download)
            return false;
        sent_ = *upload;
        received_ = *download;
        return true;
    }
    const auto list = reply.find("connections");
    // Null counts as an empty list: the connections known so far are then all taken as closed.
    if (list == reply.end() || !(list->is_array() || list->is_null()))
        return false;
    std::map<std::string, Seen> now_open;
    if (list->is_array()) {
        for (const json& connection : *list) {
            if (!connection.is_object() || !goes_through(connection, tunnel_tag_))
                continue;
            const auto id = connection.find("id");
            if (id == connection.end() || !id->is_string())
                continue;
            now_open[id->get<std::string>()] = {count_of(connection, "upload").value_or(0),
                                                count_of(connection, "download").value_or(0)};
        }
    }
    // Say A had sent 100 and B 50, giving 150. If the next reply lists only B with 70, A's 100
    // moves to the closed sum and the total is 100 + 70 = 170. This must run before open_ is
    // replaced, since open_ still holds the last known figures.
    for (const auto& [id, seen] : open_) {
        if (!now_open.contains(id)) {
            closed_upload_ += seen.upload;
            closed_download_ += seen.download;
        }
    }
    open_ = std::move(now_open);
    // Summed anew from the closed bytes and the open connections, because each reply gives a
    // connection's running count and not what was added since the last one.
    sent_ = closed_upload_;
    received_ = closed_download_;
    for (const auto& [id, seen] : open_) {
        sent_ += seen.upload;
        received_ += seen.download;
    }
    return true;
}

}  // namespace corvane
