/*
 * Works out from the engine's configuration which outbound carries the traffic and which server it
 * reaches first. An index of names is built once over the parsed JSON; one walk follows selectors
 * to the outbound in use, then a second follows detours from there to a server. Both walks
 * remember where they have been, so a configuration that refers back to itself still ends them.
 * The index holds pointers into the parsed document, which has to stay alive and unchanged until
 * the result is filled.
 */
#include "core/engine/latency_target.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

using nlohmann::json;

// A missing key and a value that isn't a string both give an empty string, which the callers read
// as not set.
std::string text(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Outbounds and endpoints by the names the engine gives them.
std::map<std::string, const json*> by_name(const json& config, std::string* first_outbound) {
    std::map<std::string, const json*> names;
    for (const char* list : {"outbounds", "endpoints"}) {
        const auto items = config.find(list);
        if (items == config.end() || !items->is_array())
            continue;
        // The index counts within its own list and includes entries that aren't objects: an
        // untagged outbound standing third is named "2".
        for (std::size_t i = 0; i < items->size(); ++i) {
            const json& item = (*items)[i];
            if (!item.is_object())
                continue;
            std::string name = text(item, "tag");
            if (name.empty())
                name = std::to_string(i);
            if (first_outbound->empty() && std::string_view(list) == "outbounds")
                *first_outbound = name;
            // emplace keeps the first entry for a name, and outbounds are read first, so an
            // outbound wins over an endpoint of the same name.
            names.emplace(std::move(name), &item);
        }
    }
    return names;
}

std::optional<std::uint16_t> port_of(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    const std::int64_t number = it->get<std::int64_t>();
    // A value too large for int64 turns negative in the conversion and is refused here as well.
    if (number < 1 || number > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(number);
}

// The first server on the way out: the outbound's own, a WireGuard peer's, or its detour's.
void find_server(const std::map<std::string, const json*>& names, const json* item,
                 LatencyTarget& target) {
    std::set<const json*> seen;
    while (item != nullptr && seen.insert(item).second) {
        const std::string server = text(*item, "server");
        if (const auto port = port_of(*item, "server_port"); !server.empty() && port) {
            target.host = server;
            target.port = *port;
            return;
        }
        const auto peers = item->find("peers");
        if (peers != item->end() && peers->is_array() && !peers->empty() &&
            (*peers)[0].is_object()) {
            const std::string address = text((*peers)[0], "address");
            if (const auto port = port_of((*peers)[0], "port"); !address.empty() && port) {
                target.host = address;
                target.port = *port;
                return;
            }
        }
        // An unset detour finds nothing, since by_name never stores an empty name; the walk then
        // ends with host and port untouched.
        const auto next = names.find(text(*item, "detour"));
        item = next == names.end() ? nullptr : next->second;
    }
}

}  // namespace

std::optional<LatencyTarget> latency_target(std::string_view config_json) {
    const json config = json::parse(config_json, nullptr, false);
    if (!config.is_object())
        return std::nullopt;
    std::string first_outbound;
    const std::map<std::string, const json*> names = by_name(config, &first_outbound);
    std::string name;
    if (const auto route = config.find("route"); route != config.end() && route->is_object())
        name = text(*route, "final");
    if (name.empty())
        name = first_outbound;
    std::set<std::string> seen;
    // Only a selector goes round again. Selectors "a" and "b" that default to each other are
    // visited once each, and the second "a" ends the loop with no result.
    while (!name.empty() && seen.insert(name).second) {
        const auto found = names.find(name);
        if (found == names.end())
            return std::nullopt;
        const json& item = *found->second;
        const std::string type = text(item, "type");
        if (type == "direct" || type == "block" || type == "dns")
            return std::nullopt;
        if (type == "selector") {
            // The engine starts a selector on its default, else on its first member.
            name = text(item, "default");
            const auto members = item.find("outbounds");
            if (name.empty() && members != item.end() && members->is_array() && !members->empty() &&
                members->front().is_string())
                name = members->front().get<std::string>();
            continue;
        }
        // A urltest is measured as itself: the engine goes through the member it picked. Any
        // other outbound carries the traffic itself, a detour (a ShadowTLS helper) under it.
        LatencyTarget target{{}, 0, name};
        const json* first = &item;
        // The target keeps the group's own name, while host and port come from its first listed
        // member; when that can't be found they stay empty and 0.
        if (type == "urltest") {
            const auto members = item.find("outbounds");
            first = nullptr;
            if (members != item.end() && members->is_array() && !members->empty() &&
                members->front().is_string()) {
                const auto member = names.find(members->front().get<std::string>());
                first = member == names.end() ? nullptr : member->second;
            }
        }
        find_server(names, first, target);
        return target;
    }
    return std::nullopt;
}

}  // namespace corvane
