// Which inbound the stand-in engine serves: portable, shared by every OS.

#include "stand_in_proxy.h"

namespace corvane::stand_in {
namespace {

bool is_loopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

std::optional<Endpoint> loopback_inbound(const nlohmann::json& config) {
    if (!config.is_object() || !config.contains("inbounds") || !config["inbounds"].is_array() ||
        config["inbounds"].empty()) {
        return std::nullopt;
    }
    const nlohmann::json& inbound = config["inbounds"][0];
    if (!inbound.is_object() || !inbound.contains("listen") || !inbound["listen"].is_string() ||
        !inbound.contains("listen_port") || !inbound["listen_port"].is_number_integer()) {
        return std::nullopt;
    }
    Endpoint endpoint{inbound["listen"].get<std::string>(), inbound["listen_port"].get<int>()};
    if (!is_loopback(endpoint.host) || endpoint.port < 1 || endpoint.port > 65535) {
        return std::nullopt;
    }
    return endpoint;
}

}  // namespace corvane::stand_in
