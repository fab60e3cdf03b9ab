/*
 * Writes the nftables text for the block and later judges nft's JSON listing against it. The block
 * is one table with two chains, for packets this machine sends and for those it forwards; each
 * accepts a few kinds of traffic and refuses the rest. The check does not compare rule by rule: it
 * looks at the hooks, the tunnel rule, the number of rules and the last rule. A rule added to the
 * text or taken from it therefore needs the counts in the check changed too.
 */
#include "service/nft_ruleset.h"

#include <string_view>

namespace corvane {
namespace {

constexpr std::string_view kLocalV4 =
    "{ 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, "
    "255.255.255.255 }";
constexpr std::string_view kLocalV6 = "{ fc00::/7, fe80::/10, ff00::/8 }";

// What ends each chain: TCP is told at once, the rest gets "administratively prohibited".
constexpr std::string_view kRejectRest =
    "\t\tmeta l4proto tcp reject with tcp reset\n"
    "\t\treject with icmpx type admin-prohibited\n";

// The name serves as both chain name and hook, and the listing check compares the two. The brace
// stays open for the caller to close.
std::string chain_head(std::string_view name) {
    return "\tchain " + std::string(name) + " {\n\t\ttype filter hook " + std::string(name) +
           " priority filter; policy drop;\n";
}

std::string local_network(const BlockPolicy& policy, std::string_view direction) {
    if (!policy.allow_lan)
        return {};
    return "\t\tip " + std::string(direction) + " " + std::string(kLocalV4) + " accept\n" +
           "\t\tip6 " + std::string(direction) + " " + std::string(kLocalV6) + " accept\n";
}

}  // namespace

std::string nft_block_ruleset(const BlockPolicy& policy, unsigned engine_uid) {
    // Only a name the strict check passes reaches the text; anything else leaves the table out.
    if (!valid_interface_name(policy.tunnel))
        return {};
    const std::string tunnel = "\"" + policy.tunnel + "\"";
    // Without the deletion nft would append to the chains already there, and a second block would
    // list 18 output rules where 9 are expected.
    std::string text = nft_unblock_ruleset();
    text += "table inet " + std::string(kNftTable) + " {\n";

    text += chain_head("output");
    text += "\t\toifname \"lo\" accept\n";
    text += "\t\toifname " + tunnel + " accept\n";
    text += "\t\tct state established,related accept\n";
    // The engine reaches its server outside the tunnel, so its server needs no address list.
    text += "\t\tmeta skuid " + std::to_string(engine_uid) + " accept\n";
    // DHCP for IPv4 and IPv6, then neighbour discovery: without them the machine could lose its
    // address or its router, and the engine its way out.
    text += "\t\tudp sport 68 udp dport 67 accept\n";
    text += "\t\tudp sport 546 udp dport 547 accept\n";
    text +=
        "\t\ticmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
        "nd-neighbor-advert, nd-redirect } accept\n";
    // Must precede the reject rules, since the first verdict reached decides.
    text += local_network(policy, "daddr");
    text += kRejectRest;
    text += "\t}\n";

    // What this machine passes on for others (containers, a shared connection).
    text += chain_head("forward");
    text += "\t\toifname " + tunnel + " accept\n";
    // Replies from the tunnel leave through another interface, so the rule above does not match
    // them and this one lets them back.
    text += "\t\tct state established,related accept\n";
    text += local_network(policy, "daddr");
    text += kRejectRest;
    text += "\t}\n";

    text += "}\n";
    return text;
}

std::string nft_unblock_ruleset() {
    // Declaring the empty table creates it when missing, so the delete does not fail for lack of
    // it. nft applies a file as one transaction, so in the block text the old table gives way to
    // the new without a gap.
    const std::string table = "table inet " + std::string(kNftTable);
    return table + " {\n}\ndelete " + table + "\n";
}

Result<void> check_nft_listing(const nlohmann::json& listing, const BlockPolicy& policy) {
    const auto bad = [](const std::string& what) {
        return fail(std::string(kBlockFailedPrefix) + "таблица nftables не та, что задана (" +
                    what + ").");
    };
    if (!listing.is_object() || !listing.contains("nftables") || !listing["nftables"].is_array())
        return bad("нет списка");
    struct Chain {
        bool hooked = false;
        bool tunnel = false;
        bool ends_with_reject = false;
        int rules = 0;
    };
    // A chain absent from the listing keeps hooked false and fails the first test after the loop.
    Chain output, forward;
    const auto chain = [&](const nlohmann::json& name) -> Chain* {
        if (name == "output")
            return &output;
        if (name == "forward")
            return &forward;
        return nullptr;
    };
    for (const nlohmann::json& item : listing["nftables"]) {
        if (!item.is_object())
            continue;
        // Metainfo and table entries match neither branch and are passed over.
        if (item.contains("chain")) {
            const nlohmann::json& c = item["chain"];
            Chain* known = c.is_object() ? chain(c.value("name", "")) : nullptr;
            if (known == nullptr)
                return bad("лишняя цепочка");
            known->hooked = c.value("hook", "") == c.value("name", "") &&
                            c.value("type", "") == "filter" && c.value("policy", "") == "drop";
        } else if (item.contains("rule")) {
            const nlohmann::json& r = item["rule"];
            Chain* known = r.is_object() ? chain(r.value("chain", "")) : nullptr;
            if (known == nullptr)
                return bad("правило вне цепочек");
            const std::string expr = r.contains("expr") ? r["expr"].dump() : "";
            ++known->rules;
            // Overwritten by each rule, so after the loop it speaks for the last one listed.
            known->ends_with_reject = expr.find("\"reject\"") != std::string::npos;
            // All three texts must be in one rule: with the tunnel tun0, the loopback rule has
            // oifname and accept but not the name. The quotes keep tun01 from passing for tun0.
            if (expr.find("\"oifname\"") != std::string::npos &&
                expr.find("\"" + policy.tunnel + "\"") != std::string::npos &&
                expr.find("\"accept\"") != std::string::npos) {
                known->tunnel = true;
            }
        }
    }
    // The rule counts of nft_block_ruleset: nine fixed in output, four in forward, and two for
    // each with the local network.
    const int lan = policy.allow_lan ? 2 : 0;
    if (!output.hooked || !forward.hooked)
        return bad("цепочки");
    if (!output.tunnel || !forward.tunnel)
        return bad("туннель");
    // With the local network allowed this means 11 and 6; the two reject lines count as two rules.
    if (output.rules != 9 + lan || forward.rules != 4 + lan)
        return bad("правила");
    if (!output.ends_with_reject || !forward.ends_with_reject)
        return bad("конец цепочки");
    return {};
}

}  // namespace corvane
