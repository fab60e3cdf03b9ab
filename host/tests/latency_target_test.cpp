#include <gtest/gtest.h>

#include "core/engine/latency_target.h"

namespace corvane {
namespace {

// The outbound the traffic leaves through, named as the engine's control line knows it.
TEST(LatencyTarget, FollowsTheTrafficToItsOutbound) {
    const std::pair<const char*, std::optional<LatencyTarget>> table[] = {
        {R"({"outbounds":[{"type":"vless","server":"a.example","server_port":443,"tag":"proxy"}]})",
         LatencyTarget{"a.example", 443, "proxy"}},
        // Untagged: the engine names it by its index.
        {R"({"outbounds":[{"type":"vless","server":"a.example","server_port":443}]})",
         LatencyTarget{"a.example", 443, "0"}},
        {R"({"outbounds":[{"type":"vless","server":"a","server_port":443,"tag":7}]})",
         LatencyTarget{"a", 443, "0"}},
        // The first outbound carries the traffic when route.final is not set, even when it
        // is direct and a proxy follows.
        {R"({"outbounds":[{"type":"direct"},{"type":"vless","server":"b","server_port":1}]})",
         std::nullopt},
        {R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"vless","server":"b","server_port":1}],
            "route":{"final":"1"}})",
         LatencyTarget{"b", 1, "1"}},
        // A selector's default, else its first member; a urltest measured as itself.
        {R"({"outbounds":[{"type":"selector","tag":"select","outbounds":["auto","a","b"],"default":"b"},
            {"type":"urltest","tag":"auto","outbounds":["a","b"]},
            {"type":"trojan","tag":"a","server":"a.example","server_port":443},
            {"type":"trojan","tag":"b","server":"b.example","server_port":8443}]})",
         LatencyTarget{"b.example", 8443, "b"}},
        {R"({"outbounds":[{"type":"selector","tag":"select","outbounds":["auto","a"]},
            {"type":"urltest","tag":"auto","outbounds":["a"]},
            {"type":"trojan","tag":"a","server":"a.example","server_port":443}]})",
         LatencyTarget{"a.example", 443, "auto"}},
        {R"({"outbounds":[{"type":"direct","tag":"direct"},
            {"type":"selector","tag":"proxy","outbounds":["direct"]}],"route":{"final":"proxy"}})",
         std::nullopt},
        // WireGuard as an endpoint, by route.final.
        {R"({"endpoints":[{"type":"wireguard","tag":"wg-ep","address":["10.0.0.2/32"],
            "peers":[{"address":"wg.example","port":51820,"public_key":"k"}]}],
            "outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"wg-ep"}})",
         LatencyTarget{"wg.example", 51820, "wg-ep"}},
        // ShadowTLS: the measured outbound is the one that carries the traffic, not its helper.
        {R"({"outbounds":[{"type":"shadowsocks","tag":"ss","method":"2022-blake3-aes-128-gcm",
            "password":"p","detour":"shadowtls-out"},
            {"type":"shadowtls","tag":"shadowtls-out","server":"s.example","server_port":443,
            "version":3}]})",
         LatencyTarget{"s.example", 443, "ss"}},
        // Loops and missing names measure nothing.
        {R"({"outbounds":[{"type":"selector","tag":"a","outbounds":["b"]},
            {"type":"selector","tag":"b","outbounds":["a"]}]})",
         std::nullopt},
        {R"({"outbounds":[{"type":"vless","tag":"a","server":"x","server_port":1}],
            "route":{"final":"missing"}})",
         std::nullopt},
        {R"({"outbounds":[{"type":"direct"}]})", std::nullopt},
        {R"({"outbounds":[{"type":"block","tag":"block"}]})", std::nullopt},
        {R"({"outbounds":{}})", std::nullopt},
        {R"({})", std::nullopt},
        {"not JSON", std::nullopt},
        // A proxy without a usable server is still what carries the traffic.
        {R"({"outbounds":[{"type":"vless","tag":"p","server":"e","server_port":"443"}]})",
         LatencyTarget{"", 0, "p"}},
    };
    for (const auto& [config, expected] : table)
        EXPECT_EQ(latency_target(config), expected) << config;
}

}  // namespace
}  // namespace corvane
