// The block outside the tunnel on Windows, as far as the filtering platform here allows: the
// session, the transaction, the service's provider, sublayer and filters, and their removal. Where
// the platform refuses a step (Wine implements little of it) the test says which and skips.

#include "service/windows/wfp_firewall.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace corvane {
namespace {

std::filesystem::path own_executable() {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

TEST(WfpFirewall, BlocksReplacesAndLiftsWithTheServicesOwnObjects) {
    WfpFirewall firewall(own_executable());
    // Nothing in place: lifting finds nothing and succeeds, as a service's start does.
    const Result<void> nothing = firewall.unblock();
    if (!nothing.ok())
        GTEST_SKIP() << "the filtering platform here refuses a session: " << nothing.error();
    const Result<void> blocked = firewall.block({"cvtun0", true});
    if (!blocked.ok())
        GTEST_SKIP() << "the filtering platform here refuses the block: " << blocked.error();
    // Put in place again over itself (a service taking its block over), without the LAN.
    EXPECT_TRUE(firewall.block({"cvtun0", false}).ok());
    EXPECT_TRUE(firewall.unblock().ok());
    EXPECT_TRUE(firewall.unblock().ok());
}

TEST(WfpFirewall, ANameTheRulesMustNotCarryIsRefusedBeforeThePlatformIsAsked) {
    WfpFirewall firewall(own_executable());
    const Result<void> refused = firewall.block({"tun\" accept", true});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kBadTunnelName);
}

}  // namespace
}  // namespace corvane
