/*
 * Checks two yes-or-no judgements made on text alone, by tables of inputs and expected answers:
 * whether an address is loopback, and whether a URL is https to a public host. On a mismatch the
 * input is printed, so the failing row can be found.
 */
#include <gtest/gtest.h>

#include "core/engine/address_reach.h"

namespace corvane {
namespace {

TEST(AddressReach, LoopbackOnly) {
    const std::pair<const char*, bool> table[] = {
        {"127.0.0.1", true},
        {"127.1.2.3", true},
        {"::1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"::ffff:127.0.0.1", true},
        {"0.0.0.0", false},
        {"::", false},
        {"192.168.1.2", false},
        {"localhost", false},
        {"127.0.0.01", false},
        {"127.0.0", false},
        {"127.0.0.1.1", false},
        {"::2", false},
        {"", false},
        {"1::1", false},
        {"::ffff:10.0.0.1", false},
        {":::1", false},
    };
    for (const auto& [text, loopback] : table)
        EXPECT_EQ(is_loopback_address(text), loopback) << text;
}

TEST(AddressReach, PublicHttpsOnly) {
    const std::pair<const char*, bool> table[] = {
        {"https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-cn.srs", true},
        {"https://testingcf.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@sing/geo/geoip/cn.srs", true},
        {"HTTPS://Rules.Example.com:8443/a.srs?x=1", true},
        {"https://1.1.1.1/a.srs", true},
        {"https://[2606:4700::1111]/a", true},
        {"http://rules.example.com/a.srs", false},
        {"ftp://rules.example.com/a.srs", false},
        {"file:///etc/shadow", false},
        {"https://169.254.169.254/latest/meta-data", false},
        {"https://127.0.0.1/a", false},
        {"https://10.1.2.3/a", false},
        {"https://172.16.0.1/a", false},
        {"https://192.168.0.1/a", false},
        {"https://100.64.0.1/a", false},
        {"https://0.0.0.0/a", false},
        {"https://224.0.0.1/a", false},
        {"https://[::1]/a", false},
        {"https://[fe80::1]/a", false},
        {"https://[fd00::1]/a", false},
        {"https://[::ffff:127.0.0.1]/a", false},
        {"https://localhost/a", false},
        {"https://router.local/a", false},
        {"https://box.lan/a", false},
        {"https://intranet/a", false},
        {"https://2130706433/a", false},
        {"https://0x7f000001/a", false},
        {"https://127.1/a", false},
        {"https://user@rules.example.com/a", false},
        {"https://rules.example.com@127.0.0.1/a", false},
        {"https://", false},
        {"", false},
    };
    for (const auto& [url, allowed] : table) EXPECT_EQ(is_public_https_url(url), allowed) << url;
}

}  // namespace
}  // namespace corvane
