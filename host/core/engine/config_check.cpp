#include "core/engine/config_check.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace corvane {
namespace {

using nlohmann::json;

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Matchers compare a process's path or name with a text; they open nothing.
constexpr std::array<std::string_view, 4> kNameMatchers = {"process_path", "process_path_regex",
                                                           "process_name", "package_name"};

// Keys that name a file or folder wherever they stand: TLS certificates, keys and ECH files,
// SSH keys, data and state folders, lease files, the web panel and its download.
constexpr std::array<std::string_view, 6> kFileKeys = {
    "dhcp_lease_files", "external_ui", "external_ui_download_url", "acme", "torrc", "output"};

bool is_file_key(std::string_view key, std::string_view parent_path) {
    if (std::find(kNameMatchers.begin(), kNameMatchers.end(), key) != kNameMatchers.end())
        return false;
    if (ends_with(key, "_path") || ends_with(key, "_directory") ||
        ends_with(key, "_directory_path"))
        return true;
    if (key == "output")
        return parent_path == "log";
    return std::find(kFileKeys.begin(), kFileKeys.end(), key) != kFileKeys.end();
}

// A bare "path" is a URL path inside a transport, but a file in these places.
bool is_file_path_key(std::string_view key, const json& object, std::string_view parent_path) {
    if (key != "path")
        return false;
    if (parent_path == "experimental.cache_file" || parent_path == "route.geoip" ||
        parent_path == "route.geosite")
        return true;
    // A local rule set, a hosts file for DNS: objects of a list with a "type".
    const auto type = object.find("type");
    const bool typed = type != object.end() && type->is_string();
    if (parent_path.starts_with("route.rule_set[") || parent_path.starts_with("dns.rule_set["))
        return !typed || type->get<std::string>() != "remote";
    if (parent_path.starts_with("dns.servers["))
        return typed && type->get<std::string>() == "hosts";
    return false;
}

bool runs_a_program(const json& object, std::string_view parent_path) {
    const auto type = object.find("type");
    if (type == object.end() || !type->is_string())
        return false;
    const bool in_list = parent_path.starts_with("outbounds[") ||
                         parent_path.starts_with("endpoints[") ||
                         parent_path.starts_with("inbounds[");
    return in_list && type->get<std::string>() == "tor";
}

std::optional<std::string> walk(const json& value, const std::string& path) {
    if (value.is_object()) {
        if (runs_a_program(value, path))
            return path + ".type";
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string child = path.empty() ? it.key() : path + "." + it.key();
            if (is_file_key(it.key(), path) || is_file_path_key(it.key(), value, path))
                return child;
            if (auto found = walk(it.value(), child))
                return found;
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto found = walk(value[i], path + "[" + std::to_string(i) + "]"))
                return found;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> forbidden_field(const json& config) {
    return walk(config, "");
}

Result<void> check_engine_config(const json& config) {
    if (!config.is_object())
        return fail(kConfigNotObject);
    if (const auto field = forbidden_field(config))
        return fail(std::string(kForbiddenFieldPrefix) + *field + ".");
    return {};
}

}  // namespace corvane
