// The block's rules as text: which interface names may reach them, which tunnel a configuration
// names, the nftables table they make, and the check of what the kernel lists back.

#include <gtest/gtest.h>

#include "service/block_policy.h"
#include "service/nft_ruleset.h"

namespace corvane {
namespace {

using nlohmann::json;

// The names end up inside quotes in the ruleset's text, so quotes, spaces, line breaks and
// wildcards must be refused, not escaped.
TEST(BlockRules, InterfaceNamesAreTakenOnlyInTheirStrictForm) {
    struct Case {
        const char* name;
        bool valid;
    };
    // The length limit is tried on both sides: fifteen characters pass and sixteen fail, as Linux
    // keeps a name in sixteen bytes with the terminator.
    for (const Case& c :
         {Case{"tun0", true}, Case{"corvane0", true}, Case{"wg-home_1.a", true},
          Case{"a23456789012345", true}, Case{"a234567890123456", false}, Case{"", false},
          Case{"-tun", false}, Case{".tun", false}, Case{"tun*", false}, Case{"tun 0", false},
          Case{"tun\"", false}, Case{"tun/0", false}, Case{"tun:0", false}, Case{"tun\n", false},
          Case{"тун0", false}}) {
        EXPECT_EQ(valid_interface_name(c.name), c.valid) << c.name;
    }
}

// The configuration is passed as a changeable object, because a missing name is written back into
// it.
TEST(BlockRules, TheTunnelComesFromTheOneTunInbound) {
    json named = {{"inbounds", json::array({{{"type", "mixed"}},
                                            {{"type", "tun"}, {"interface_name", "tun9"}}})}};
    EXPECT_EQ(tunnel_interface(named).value(), "tun9");

    json unnamed = {{"inbounds", json::array({{{"type", "tun"}}})}};
    EXPECT_EQ(tunnel_interface(unnamed).value(), kDefaultTunnelName);
    // The engine's configuration and the block's rules must name the same interface, so the
    // default is put into the inbound as well as returned.
    EXPECT_EQ(unnamed["inbounds"][0]["interface_name"], kDefaultTunnelName);

    struct Refused {
        json config;
        const char* error;
    };
    // Two errors are told apart: no tun inbound at all, including when "inbounds" is not an array,
    // and a tunnel that cannot be named. Two tun inbounds fall under the second, since neither is
    // picked over the other.
    for (Refused& r : std::vector<Refused>{
             {json::object(), kBlockNeedsTunnel},
             {{{"inbounds", json::array({{{"type", "mixed"}}})}}, kBlockNeedsTunnel},
             {{{"inbounds", "tun"}}, kBlockNeedsTunnel},
             {{{"inbounds", json::array({{{"type", "tun"}}, {{"type", "tun"}}})}}, kBadTunnelName},
             {{{"inbounds", json::array({{{"type", "tun"}, {"interface_name", 7}}})}},
              kBadTunnelName},
             {{{"inbounds",
                json::array({{{"type", "tun"}, {"interface_name", "x\"; flush ruleset"}}})}},
              kBadTunnelName}}) {
        const Result<std::string> found = tunnel_interface(r.config);
        ASSERT_FALSE(found.ok()) << r.config.dump();
        EXPECT_EQ(found.error(), r.error) << r.config.dump();
    }
}

TEST(BlockRules, TheRulesetReplacesTheTableAndEndsEachChainWithAReject) {
    // 991 is the user id whose traffic the rules let through; it comes back below as "meta skuid
    // 991".
    const std::string text = nft_block_ruleset({"tun7", true}, 991);
    // Made empty, deleted and made again: one transaction whether or not it was there.
    EXPECT_EQ(
        text.rfind("table inet corvane {\n}\ndelete table inet corvane\ntable inet corvane {", 0),
        0u);
    for (const char* wanted :
         {"oifname \"lo\" accept", "oifname \"tun7\" accept", "meta skuid 991 accept",
          "ct state established,related accept", "udp sport 68 udp dport 67 accept",
          "nd-neighbor-solicit", "192.168.0.0/16", "fe80::/10", "hook forward", "policy drop;",
          "reject with icmpx type admin-prohibited"}) {
        EXPECT_NE(text.find(wanted), std::string::npos) << wanted;
    }
    // Without LAN access the private ranges must be gone from the text, IPv4 and IPv6 alike.
    const std::string closed = nft_block_ruleset({"tun7", false}, 991);
    EXPECT_EQ(closed.find("192.168.0.0/16"), std::string::npos);
    EXPECT_EQ(closed.find("fe80::/10"), std::string::npos);
    // A name the check refuses never reaches the text.
    EXPECT_EQ(nft_block_ruleset({"tun\" accept", true}, 991), "");
    // Unblocking is the first two steps of blocking, so it also works when the table is not there.
    EXPECT_EQ(nft_unblock_ruleset(), "table inet corvane {\n}\ndelete table inet corvane\n");
}

// Builds what nft would list back for the given policy, in the shape the check reads: the table,
// then each chain followed by its rules. `drop` set to false gives chains that let traffic through
// by default.
json listing(bool allow_lan, const std::string& tunnel, bool drop = true) {
    json items = json::array({{{"table", {{"family", "inet"}, {"name", "corvane"}}}}});
    for (const char* name : {"output", "forward"}) {
        items.push_back({{"chain",
                          {{"name", name},
                           {"hook", name},
                           {"type", "filter"},
                           {"policy", drop ? "drop" : "accept"}}}});
        // The number of rules depends on LAN access: output has 9 and forward 4, and two more each
        // with it, so 11 and 6.
        const int fixed = std::string(name) == "output" ? 9 : 4;
        const int rules = fixed + (allow_lan ? 2 : 0);
        for (int i = 0; i < rules; ++i) {
            json expr = json::array({{{"accept", nullptr}}});
            // Only the first and the last rule have telling content, the tunnel's name and the
            // final reject; those between are plain accepts that make up the count.
            if (i == 0)
                expr = json::array(
                    {{{"match", {{"left", {{"meta", {{"key", "oifname"}}}}}, {"right", tunnel}}}},
                     {{"accept", nullptr}}});
            if (i == rules - 1)
                expr = json::array({{{"reject", {{"type", "icmpx"}}}}});
            items.push_back({{"rule", {{"chain", name}, {"expr", expr}}}});
        }
    }
    return {{"nftables", items}};
}

// Each refused case differs from an accepted listing in one respect, so each shows that the check
// looks at that respect.
TEST(BlockRules, TheReadBackMustBeTheTableAskedFor) {
    EXPECT_TRUE(check_nft_listing(listing(true, "tun7"), {"tun7", true}).ok());
    EXPECT_TRUE(check_nft_listing(listing(false, "tun7"), {"tun7", false}).ok());
    // The listing has the two LAN rules in each chain although the policy forbids LAN, so the
    // counts are 11 and 6 where 9 and 4 are due.
    EXPECT_FALSE(check_nft_listing(listing(true, "tun7"), {"tun7", false}).ok());
    EXPECT_FALSE(check_nft_listing(listing(true, "tun8"), {"tun7", true}).ok());
    // Right rules under a default of accept are not enough: the chains themselves must drop.
    EXPECT_FALSE(check_nft_listing(listing(true, "tun7", false), {"tun7", true}).ok());
    EXPECT_FALSE(check_nft_listing(json::object(), {"tun7", true}).ok());
    json extra = listing(true, "tun7");
    // A chain nobody asked for fails the check even when the expected ones are all there.
    extra["nftables"].push_back({{"chain", {{"name", "input"}, {"hook", "input"}}}});
    EXPECT_FALSE(check_nft_listing(extra, {"tun7", true}).ok());
}

}  // namespace
}  // namespace corvane
