#include "core/engine/latency_target.h"

#include <nlohmann/json.hpp>

namespace corvane {

std::optional<LatencyTarget> latency_target(std::string_view config_json) {
    const nlohmann::json config = nlohmann::json::parse(config_json, nullptr, false);
    if (!config.is_object())
        return std::nullopt;
    const auto outbounds = config.find("outbounds");
    if (outbounds == config.end() || !outbounds->is_array())
        return std::nullopt;
    for (const nlohmann::json& outbound : *outbounds) {
        if (!outbound.is_object())
            continue;
        const auto server = outbound.find("server");
        const auto port = outbound.find("server_port");
        if (server == outbound.end() || !server->is_string() || server->get<std::string>().empty())
            continue;
        if (port == outbound.end() || !port->is_number_integer())
            continue;
        const std::int64_t number = port->get<std::int64_t>();
        if (number < 1 || number > 65535)
            continue;
        const auto tag = outbound.find("tag");
        return LatencyTarget{
            server->get<std::string>(), static_cast<std::uint16_t>(number),
            tag != outbound.end() && tag->is_string() ? tag->get<std::string>() : std::string()};
    }
    return std::nullopt;
}

}  // namespace corvane
