// The configuration policy on untrusted JSON: whatever it accepts reaches the engine, so what it
// gives must never carry a refused field in any spelling the engine's decoder would take, must
// keep its listeners on loopback, and must come back unchanged when the policy runs on it again
// (the service applies it, then the launch does).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/engine/address_reach.h"
#include "core/engine/configuration_policy.h"
#include "core/engine/go_json_key.h"

namespace {

using nlohmann::json;

const std::string_view kFreeFormMaps[] = {"headers",
                                          "extra_headers",
                                          "predefined",
                                          "interface_address",
                                          "network_interface_address",
                                          "handshake_for_server_name",
                                          "fallback_for_alpn",
                                          "torrc",
                                          "servers"};

bool free_form(std::string_view key, const json& value) {
    if (!value.is_object())
        return false;
    for (const std::string_view map : kFreeFormMaps)
        if (key == map)
            return true;
    return false;
}

// A reference written from the rule, not from the policy's code: option keys reach the engine
// in the one spelling, and none of them names a file but the two the policy places itself.
// `path` is where `value` stands, its keys joined by dots from the top ("" at the top): the
// sections the engine reads (`log`, `ntp`, `experimental`) are top-level ones, and a key of the
// same name deeper down is some other option, or one the engine refuses as unknown.
void check_keys(const json& value, bool in_map, const std::string& path) {
    if (value.is_array()) {
        for (const json& item : value) check_keys(item, false, path + "[]");
        return;
    }
    if (!value.is_object())
        return;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        if (!in_map) {
            const auto spelling = corvane::go_field_spelling(key);
            if (spelling && *spelling != key)
                std::abort();  // a second spelling reached the engine
            const std::string_view k = key;
            const bool placed =
                (k == "path" && path == "experimental.cache_file") || k == "state_directory";
            const bool matcher =
                k == "process_path" || k == "process_path_regex" || k == "tcp_multi_path";
            const bool names_a_file = k.ends_with("_path") || k.ends_with("_directory") ||
                                      k.ends_with("_files") || k == "torrc" || k == "acme" ||
                                      k == "directory";
            const bool refused_here =
                (path == "experimental" && (k == "clash_api" || k == "debug")) ||
                (path == "log" && k == "output") ||
                (path == "ntp" && k == "write_to_system" && it.value() != false);
            if ((names_a_file && !placed && !matcher) || refused_here)
                std::abort();
        }
        check_keys(it.value(), !in_map && free_form(key, it.value()),
                   path.empty() ? key : path + "." + key);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const json config = json::parse(text, nullptr, false);
    if (config.is_discarded())
        return 0;
    const corvane::Result<json> given = corvane::apply_configuration_policy(config, "/engine");
    if (!given.ok()) {
        if (given.error().empty())
            std::abort();
        return 0;
    }
    check_keys(given.value(), false, std::string());
    if (const auto inbounds = given.value().find("inbounds");
        inbounds != given.value().end() && inbounds->is_array()) {
        for (const json& inbound : *inbounds) {
            if (!inbound.is_object() || inbound.value("type", json()) == "tun")
                continue;
            const json listen = inbound.value("listen", json());
            if (!listen.is_string() || !corvane::is_loopback_address(listen.get<std::string>()))
                std::abort();
        }
    }
    const corvane::Result<json> again =
        corvane::apply_configuration_policy(given.value(), "/engine");
    if (!again.ok() || again.value() != given.value())
        std::abort();
    return 0;
}
