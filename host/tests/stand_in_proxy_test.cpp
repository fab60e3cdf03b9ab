// Which configurations make the stand-in engine serve a proxy: loopback inbounds only, so a test
// engine never listens beyond this machine.

#include "stand_in_proxy.h"

#include <gtest/gtest.h>

namespace corvane::stand_in {
namespace {

using nlohmann::json;

// Wraps one inbound in an otherwise empty configuration, so a case shows only the fields it is
// about.
json with_inbound(json inbound) {
    return {{"inbounds", json::array({std::move(inbound)})}, {"outbounds", json::array()}};
}

// The two dotted addresses go through the octet check, while "::1" and "localhost" match by exact
// text.
TEST(StandInProxy, ServesTheFirstInboundWhenItListensOnLoopback) {
    for (const char* host : {"127.0.0.1", "127.0.0.2", "::1", "localhost"}) {
        SCOPED_TRACE(host);
        const auto endpoint = loopback_inbound(
            with_inbound({{"type", "mixed"}, {"listen", host}, {"listen_port", 2080}}));
        // ASSERT rather than EXPECT, because the lines below read the endpoint and must not run
        // without one.
        ASSERT_TRUE(endpoint.has_value());
        EXPECT_EQ(endpoint->host, host);
        EXPECT_EQ(endpoint->port, 2080);
    }
}

TEST(StandInProxy, ServesNothingElse) {
    const json cases[] = {
        json::object(),
        json::array(),
        {{"inbounds", json::array()}},
        {{"inbounds", "mixed"}},
        with_inbound({{"type", "tun"}}),
        with_inbound({{"listen", "0.0.0.0"}, {"listen_port", 2080}}),
        with_inbound({{"listen", "::"}, {"listen_port", 2080}}),
        with_inbound({{"listen", "192.168.1.5"}, {"listen_port", 2080}}),
        with_inbound({{"listen", "127.example.test"}, {"listen_port", 2080}}),
        with_inbound({{"listen", "127.0.0.1.example.test"}, {"listen_port", 2080}}),
        with_inbound({{"listen", "127.0.0.256"}, {"listen_port", 2080}}),
        with_inbound({{"listen", "127.0.0.1"}}),
        with_inbound({{"listen", "127.0.0.1"}, {"listen_port", "2080"}}),
        with_inbound({{"listen", "127.0.0.1"}, {"listen_port", 0}}),
        with_inbound({{"listen", "127.0.0.1"}, {"listen_port", 70000}}),
        // Only the first inbound counts.
        {{"inbounds",
          json::array({{{"type", "tun"}}, {{"listen", "127.0.0.1"}, {"listen_port", 2080}}})}},
    };
    for (const json& config : cases) {
        // The configurations have no names, so the dumped JSON tells which one failed.
        SCOPED_TRACE(config.dump());
        EXPECT_FALSE(loopback_inbound(config).has_value());
    }
}

}  // namespace
}  // namespace corvane::stand_in
