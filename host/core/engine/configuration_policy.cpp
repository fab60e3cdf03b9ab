#include "core/engine/configuration_policy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/address_reach.h"
#include "core/engine/go_json_key.h"

namespace corvane {
namespace {

using nlohmann::json;
using Refusal = std::optional<std::string>;

// Deeper than any configuration the engine documents; a bound for the walk's own stack.
constexpr int kMaxDepth = 64;

// Options whose value is a map with keys of the provider's own (header names, domains, ALPN
// names, interface kinds): the engine keeps those keys as written. Their values are options
// again where they are objects.
constexpr std::array<std::string_view, 9> kFreeFormMaps = {"headers",
                                                           "extra_headers",
                                                           "predefined",
                                                           "interface_address",
                                                           "network_interface_address",
                                                           "handshake_for_server_name",
                                                           "fallback_for_alpn",
                                                           "torrc",
                                                           "servers"};

bool is_free_form_map(std::string_view key, const json& value) {
    // "servers" is a list everywhere but in one engine service, where it maps names.
    return value.is_object() &&
           std::find(kFreeFormMaps.begin(), kFreeFormMaps.end(), key) != kFreeFormMaps.end();
}

std::string join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string at(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

Refusal refused(const std::string& path) {
    return std::string(kRefusedFieldPrefix) + path + ".";
}

// ---- One spelling -------------------------------------------------------------------------

Refusal canonical(const json& in, json& out, const std::string& path, bool free_form, int depth);

Refusal canonical_object(const json& in, json& out, const std::string& path, bool free_form,
                         int depth) {
    out = json::object();
    for (auto it = in.begin(); it != in.end(); ++it) {
        // Option names are matched as the decoder matches them; free-form keys stay as written.
        const std::string key =
            free_form ? it.key() : go_field_spelling(it.key()).value_or(it.key());
        const std::string child = join(path, key);
        json value;
        if (Refusal r = canonical(it.value(), value, child,
                                  !free_form && is_free_form_map(key, it.value()), depth + 1))
            return r;
        const auto seen = out.find(key);
        if (seen == out.end()) {
            out[key] = std::move(value);
        } else if (*seen != value) {
            // Two spellings of one field: the decoder takes the later one, and which is later
            // is not kept on the way here. Equal values say the same either way.
            return std::string(kAmbiguousFieldPrefix) + child + ".";
        }
    }
    return std::nullopt;
}

Refusal canonical(const json& in, json& out, const std::string& path, bool free_form, int depth) {
    if (depth > kMaxDepth)
        return std::string(kConfigTooDeep);
    if (in.is_object())
        return canonical_object(in, out, path, free_form, depth);
    if (in.is_array()) {
        out = json::array();
        for (std::size_t i = 0; i < in.size(); ++i) {
            json value;
            if (Refusal r = canonical(in[i], value, at(path, i), false, depth + 1))
                return r;
            out.push_back(std::move(value));
        }
        return std::nullopt;
    }
    out = in;
    return std::nullopt;
}

// ---- Reading the canonical document -------------------------------------------------------

json* member(json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string text_of(const json* value) {
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// What the engine reads as set: a true flag, a non-empty text, list or object, a non-zero
// number. Nothing and null are unset.
bool is_set(const json* value) {
    if (value == nullptr || value->is_null())
        return false;
    if (value->is_boolean())
        return value->get<bool>();
    if (value->is_string() || value->is_array() || value->is_object())
        return !value->empty();
    if (value->is_number())
        return *value != 0;
    return true;
}

std::string utf8_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

// "host:port" on loopback, as the engine's listen addresses for its APIs are written.
bool is_loopback_listen(std::string_view listen) {
    std::string_view host = listen;
    if (host.starts_with("[")) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        host = host.substr(1, close - 1);
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    return is_loopback_address(host);
}

// ---- The rules ----------------------------------------------------------------------------

// Keys that name a file, folder or program of the engine's choosing, wherever options stand.
bool names_a_file(std::string_view key) {
    // Matchers compare a process's path, they open nothing; the other is a flag (Multipath TCP).
    if (key == "process_path" || key == "process_path_regex" || key == "tcp_multi_path")
        return false;
    constexpr std::array<std::string_view, 5> kFileKeys = {"torrc", "mesh_psk_file", "acme",
                                                           "directory", "output"};
    return key.ends_with("_path") || key.ends_with("_directory") || key.ends_with("_files") ||
           std::find(kFileKeys.begin(), kFileKeys.end(), key) != kFileKeys.end();
}

bool serves_files(const json& masquerade) {
    if (masquerade.is_string()) {
        std::string scheme = masquerade.get<std::string>().substr(0, 5);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return scheme == "file:";
    }
    if (!masquerade.is_object())
        return false;
    const auto type = masquerade.find("type");
    return type != masquerade.end() && *type == "file";
}

Refusal refuse_files(const json& value, const std::string& path, bool free_form) {
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            if (Refusal r = refuse_files(value[i], at(path, i), false))
                return r;
        return std::nullopt;
    }
    if (!value.is_object())
        return std::nullopt;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string child = join(path, it.key());
        if (!free_form) {
            if (names_a_file(it.key()))
                return refused(child);
            if (it.key() == "masquerade" && serves_files(it.value()))
                return refused(child);
        }
        if (Refusal r = refuse_files(it.value(), child,
                                     !free_form && is_free_form_map(it.key(), it.value())))
            return r;
    }
    return std::nullopt;
}

class Policy final {
  public:
    Policy(json& config, const std::filesystem::path& folder) : config_(config), folder_(folder) {}

    Refusal run() {
        for (const auto step :
             {&Policy::log, &Policy::experimental, &Policy::ntp, &Policy::services, &Policy::route,
              &Policy::dns, &Policy::inbounds, &Policy::outbounds, &Policy::endpoints}) {
            if (Refusal r = (this->*step)())
                return r;
        }
        if (Refusal r = refuse_files(config_, "", false))
            return r;
        place_state_files();
        return std::nullopt;
    }

  private:
    // The engine's words are kept by whoever launched it; a file of its own is not wanted.
    Refusal log() {
        if (json* log = member(config_, "log"); log != nullptr && log->is_object())
            log->erase("output");
        return std::nullopt;
    }

    Refusal experimental() {
        json* experimental = member(config_, "experimental");
        if (experimental == nullptr || !experimental->is_object())
            return std::nullopt;
        // The control line is the launcher's own, with its own port and secret: nothing of a
        // provider's (a web panel, origins allowed from any page, a listen on the network).
        experimental->erase("clash_api");
        if (is_set(member(*experimental, "debug")))
            return refused("experimental.debug");
        experimental->erase("debug");
        if (json* api = member(*experimental, "v2ray_api"); api != nullptr) {
            if (json* listen = member(*api, "listen");
                is_set(listen) && !is_loopback_listen(text_of(listen)))
                return refused("experimental.v2ray_api.listen");
        }
        if (json* cache = member(*experimental, "cache_file");
            cache != nullptr && cache->is_object())
            cache->erase("path");  // placed in the engine's folder at the end
        return std::nullopt;
    }

    Refusal ntp() {
        if (is_set(member(*member_or_empty("ntp"), "write_to_system")))
            return refused("ntp.write_to_system");
        return std::nullopt;
    }

    Refusal services() {
        if (is_set(member(config_, "services")))
            return refused("services");
        config_.erase("services");
        return std::nullopt;
    }

    Refusal route() {
        json* route = member(config_, "route");
        if (route == nullptr || !route->is_object())
            return std::nullopt;
        // Databases the engine no longer reads: their paths go, the engine's default names stay.
        for (const char* legacy : {"geoip", "geosite"}) {
            json* database = member(*route, legacy);
            if (database == nullptr || !database->is_object())
                continue;
            database->erase("path");
            if (json* url = member(*database, "download_url");
                is_set(url) && !is_public_https_url(text_of(url)))
                return refused(std::string("route.") + legacy + ".download_url");
        }
        json* sets = member(*route, "rule_set");
        if (sets == nullptr || !sets->is_array())
            return std::nullopt;
        for (std::size_t i = 0; i < sets->size(); ++i) {
            json& set = (*sets)[i];
            const std::string path = at("route.rule_set", i);
            if (member(set, "path") != nullptr)
                return refused(path + ".path");
            if (json* url = member(set, "url");
                url != nullptr && !is_public_https_url(text_of(url)))
                return refused(path + ".url");
        }
        return std::nullopt;
    }

    Refusal dns() {
        json* servers = member(*member_or_empty("dns"), "servers");
        if (servers == nullptr || !servers->is_array())
            return std::nullopt;
        for (std::size_t i = 0; i < servers->size(); ++i) {
            json& server = (*servers)[i];
            if (text_of(member(server, "type")) == "hosts" && member(server, "path") != nullptr)
                return refused(at("dns.servers", i) + ".path");
        }
        return std::nullopt;
    }

    Refusal inbounds() {
        json* list = member(config_, "inbounds");
        if (list == nullptr || !list->is_array())
            return std::nullopt;
        for (std::size_t i = 0; i < list->size(); ++i) {
            json& inbound = (*list)[i];
            if (!inbound.is_object() || text_of(member(inbound, "type")) == "tun")
                continue;
            // A listener is for this machine's programs only: on the network it would be an
            // open door to the tunnel, the LAN and this machine's own services.
            json* listen = member(inbound, "listen");
            if (listen == nullptr || listen->is_null())
                inbound["listen"] = "127.0.0.1";
            else if (!is_loopback_address(text_of(listen)))
                return refused(at("inbounds", i) + ".listen");
        }
        return runs_a_program("inbounds");
    }

    Refusal outbounds() { return runs_a_program("outbounds"); }

    Refusal endpoints() {
        if (Refusal r = runs_a_program("endpoints"))
            return r;
        json* list = member(config_, "endpoints");
        if (list == nullptr || !list->is_array())
            return std::nullopt;
        for (std::size_t i = 0; i < list->size(); ++i) {
            json& endpoint = (*list)[i];
            if (text_of(member(endpoint, "type")) != "tailscale")
                continue;
            // Routes offered to the far side let it into this machine's network.
            for (const char* offer : {"advertise_routes", "advertise_exit_node"})
                if (is_set(member(endpoint, offer)))
                    return refused(at("endpoints", i) + "." + offer);
            endpoint.erase("state_directory");  // placed in the engine's folder at the end
        }
        return std::nullopt;
    }

    // The engine would start another program (tor) with rights of its own.
    Refusal runs_a_program(const char* list_name) {
        json* list = member(config_, list_name);
        if (list == nullptr || !list->is_array())
            return std::nullopt;
        for (std::size_t i = 0; i < list->size(); ++i)
            if (text_of(member((*list)[i], "type")) == "tor")
                return refused(at(list_name, i) + ".type");
        return std::nullopt;
    }

    void place_state_files() {
        if (json* experimental = member(config_, "experimental")) {
            if (json* cache = member(*experimental, "cache_file");
                cache != nullptr && cache->is_object())
                (*cache)["path"] = utf8_path(folder_ / kEngineCacheFile);
        }
        if (json* list = member(config_, "endpoints"); list != nullptr && list->is_array()) {
            for (std::size_t i = 0; i < list->size(); ++i) {
                json& endpoint = (*list)[i];
                if (text_of(member(endpoint, "type")) == "tailscale")
                    endpoint["state_directory"] =
                        utf8_path(folder_ / ("tailscale-" + std::to_string(i)));
            }
        }
    }

    json* member_or_empty(std::string_view key) {
        json* found = member(config_, key);
        return found != nullptr ? found : &empty_;
    }

    json& config_;
    const std::filesystem::path& folder_;
    json empty_ = json::object();
};

}  // namespace

Result<json> apply_configuration_policy(const json& config,
                                        const std::filesystem::path& engine_folder) {
    if (!config.is_object())
        return fail(kConfigNotObject);
    json out;
    if (Refusal r = canonical(config, out, "", false, 0))
        return fail(*r);
    if (Refusal r = Policy(out, engine_folder).run())
        return fail(*r);
    return out;
}

}  // namespace corvane
