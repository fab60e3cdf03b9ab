/*
 * Finds the name of the single tun inbound in a configuration, and carries a block policy to and
 * from JSON. A name read from either source must pass valid_interface_name; block_policy_json
 * writes without checking, so a policy with a bad name is refused only when read back.
 */
#include "service/block_policy.h"

namespace corvane {

bool valid_interface_name(std::string_view name) {
    if (name.empty() || name.size() > 15)
        return false;
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // The first character is held to a stricter rule than the rest: "tun-0" passes, "-tun" and
    // ".." do not.
    if (!alnum(name.front()))
        return false;
    for (const char c : name) {
        if (!alnum(c) && c != '_' && c != '-' && c != '.')
            return false;
    }
    return true;
}

Result<std::string> tunnel_interface(nlohmann::json& config) {
    // The contains test comes first because operator[] on a non-const object would insert a
    // missing key as null.
    if (!config.is_object() || !config.contains("inbounds") || !config["inbounds"].is_array())
        return fail(kBlockNeedsTunnel);
    nlohmann::json* tun = nullptr;
    for (nlohmann::json& inbound : config["inbounds"]) {
        if (!inbound.is_object() || !inbound.contains("type") || inbound["type"] != "tun")
            continue;
        // Two tunnels would need two names in the rules; no configuration of this service has them.
        if (tun != nullptr)
            return fail(kBadTunnelName);
        tun = &inbound;
    }
    if (tun == nullptr)
        return fail(kBlockNeedsTunnel);
    // The default is written into the caller's configuration as well as returned, so both carry
    // the same name.
    if (!tun->contains("interface_name")) {
        (*tun)["interface_name"] = kDefaultTunnelName;
        return std::string(kDefaultTunnelName);
    }
    const nlohmann::json& name = (*tun)["interface_name"];
    if (!name.is_string() || !valid_interface_name(name.get<std::string>()))
        return fail(kBadTunnelName);
    return name.get<std::string>();
}

nlohmann::json block_policy_json(const BlockPolicy& policy) {
    return {{"tunnel", policy.tunnel}, {"allowLan", policy.allow_lan}};
}

std::optional<BlockPolicy> block_policy_from_json(const nlohmann::json& json) {
    // Both members are required and no default is filled in; a missing or mistyped one gives
    // nullopt.
    if (!json.is_object() || !json.contains("tunnel") || !json["tunnel"].is_string() ||
        !json.contains("allowLan") || !json["allowLan"].is_boolean()) {
        return std::nullopt;
    }
    BlockPolicy policy{json["tunnel"].get<std::string>(), json["allowLan"].get<bool>()};
    if (!valid_interface_name(policy.tunnel))
        return std::nullopt;
    return policy;
}

}  // namespace corvane
