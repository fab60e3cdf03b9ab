// Which inbound the stand-in engine serves: portable, shared by every OS.

#include "stand_in_proxy.h"

#include <sstream>

namespace corvane::stand_in {
namespace {

// A dotted IPv4 address in 127.0.0.0/8; a name that merely starts with "127." is not one.
bool is_loopback_ipv4(const std::string& host) {
    std::istringstream parts(host);
    std::string part;
    int count = 0;
    while (std::getline(parts, part, '.')) {
        // The length is checked before stoi(), so at most three digits are converted and the
        // number can't overflow.
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255) {
            return false;
        }
        if (count == 0 && part != "127") {
            return false;
        }
        ++count;
    }
    // getline() yields no empty part after a trailing dot, so "127.0.0.1." also counts four parts
    // and needs the last check. An empty host has a count of 0 and never reaches back().
    return count == 4 && host.back() != '.';
}

bool is_loopback(const std::string& host) {
    return host == "localhost" || host == "::1" || is_loopback_ipv4(host);
}

}  // namespace

std::optional<Endpoint> loopback_inbound(const nlohmann::json& config) {
    // Each test guards the next: a const object may not be indexed by a key it lacks, nor an empty
    // array by 0.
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
    // 0 is a valid integer but no fixed port to listen on, so the range starts at 1.
    if (!is_loopback(endpoint.host) || endpoint.port < 1 || endpoint.port > 65535) {
        return std::nullopt;
    }
    return endpoint;
}

}  // namespace corvane::stand_in
