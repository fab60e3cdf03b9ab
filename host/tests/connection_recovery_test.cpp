// The connection's worker acting on sleep and changes of network, over stand-ins for the OS and a
// probe the test scripts: the restart with its states, the healthy engine left alone, the user
// told once, and the user's own disconnect winning.

#include <gtest/gtest.h>

#include <future>

#include "core/connection/owning_connection.h"
#include "fake_platform.h"

namespace corvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Passes while `passing` says so for the engine that runs now (by its launch count).
struct ScriptedProbe : TunnelProbe {
    explicit ScriptedProbe(FakeLauncher& launcher) : launcher(launcher) {}
    bool passes() override {
        std::lock_guard lock(mutex);
        ++asked;
        return passing(launcher.calls.size());
    }
    void set(std::function<bool(std::size_t launches)> rule) {
        std::lock_guard lock(mutex);
        passing = std::move(rule);
    }
    int times_asked() {
        std::lock_guard lock(mutex);
        return asked;
    }

    FakeLauncher& launcher;
    std::mutex mutex;
    std::function<bool(std::size_t launches)> passing = [](std::size_t) { return true; };
    int asked = 0;
};

class Recovering : public testing::Test, protected FakeEngineWorld {
  protected:
    void SetUp() override {
        connection.set_tunnel_probe(&probe, {50ms, 300ms, 50ms, 3000ms});
        connection.set_listener([this](const ConnectionState& state) {
            std::lock_guard lock(mutex);
            states.push_back(state);
        });
        connection.open();
    }
    void TearDown() override { connection.shutdown(); }

    Result<std::string> call(bool start) {
        std::promise<Result<std::string>> answered;
        auto done = [&answered](const Result<std::string>& result) { answered.set_value(result); };
        if (start)
            EXPECT_TRUE(connection.request_start(kConfig, done).ok());
        else
            connection.request_stop(done);
        auto future = answered.get_future();
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    }
    std::vector<ConnectionState> heard() {
        std::lock_guard lock(mutex);
        return states;
    }
    // Everything heard from the `from`th state on.
    std::vector<ConnectionState> heard_since(std::size_t from) {
        const std::vector<ConnectionState> all = heard();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }

    static constexpr const char* kConfig =
        R"({"outbounds":[{"type":"vless","server":"vpn.example","server_port":443}]})";

    ScriptedProbe probe{launcher};
    std::mutex mutex;
    std::vector<ConnectionState> states;
};

ConnectionState connected(std::int64_t since, std::optional<std::string> error = {}) {
    return {ConnectionPhase::Connected, since, std::move(error), std::nullopt};
}

TEST_F(Recovering, ABrokenTunnelAfterResumeGetsANewEngineAndKeepsItsStart) {
    ASSERT_TRUE(call(true).ok());
    const std::size_t before = heard().size();
    // The first engine's tunnel went with the old network; a new one carries traffic.
    probe.set([](std::size_t launches) { return launches >= 2; });
    connection.notice(SystemChange::Suspending);
    connection.notice(SystemChange::Resumed);

    ASSERT_TRUE(
        eventually([&] { return launcher.calls.size() == 2 && heard().size() >= before + 2; }));
    ConnectionState recovering{ConnectionPhase::Connecting, 5000000, std::nullopt, std::nullopt};
    recovering.reason = "Восстановление подключения…";
    // Engine 4000 started 5000 s after the epoch; the new one, 4001, later: the connection
    // still counts from the first.
    EXPECT_EQ(heard_since(before), (std::vector{recovering, connected(5000000)}));
    EXPECT_EQ(processes.start_time(4000), std::nullopt);
    EXPECT_TRUE(processes.start_time(4001));
}

TEST_F(Recovering, AHealthyEngineIsLeftAlone) {
    ASSERT_TRUE(call(true).ok());
    const std::size_t before = heard().size();
    connection.notice(SystemChange::NetworkChanged);
    connection.notice(SystemChange::NetworkChanged);
    ASSERT_TRUE(eventually([&] { return probe.times_asked() == 1; }));
    // Another round of the watcher: still one check for the burst, and nothing else.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(probe.times_asked(), 1);
    EXPECT_EQ(launcher.calls.size(), 1u);
    EXPECT_EQ(heard().size(), before);
}

TEST_F(Recovering, ATunnelThatANewEngineDoesNotMendIsReportedOncePerChange) {
    ASSERT_TRUE(call(true).ok());
    const std::size_t before = heard().size();
    probe.set([](std::size_t) { return false; });
    ConnectionState unreachable =
        connected(5000000, "Нет связи после смены сети. Переподключитесь или проверьте сеть.");
    unreachable.reachable = false;

    connection.notice(SystemChange::NetworkChanged);
    ASSERT_TRUE(eventually([&] { return connection.state() == unreachable; }));
    EXPECT_EQ(launcher.calls.size(), 2u);
    const std::vector<ConnectionState> first = heard_since(before);
    EXPECT_EQ(std::count(first.begin(), first.end(), unreachable), 1);

    // A later change is a new event: one more restart, one more word to the user.
    const std::size_t middle = heard().size();
    connection.notice(SystemChange::NetworkChanged);
    ASSERT_TRUE(eventually([&] {
        const std::vector<ConnectionState> second = heard_since(middle);
        return !second.empty() && second.back() == unreachable;
    }));
    EXPECT_EQ(launcher.calls.size(), 3u);
    const std::vector<ConnectionState> second = heard_since(middle);
    EXPECT_EQ(std::count(second.begin(), second.end(), unreachable), 1);
}

TEST_F(Recovering, TheUsersDisconnectWinsOverTheCheck) {
    connection.set_tunnel_probe(&probe, {50ms, 5000ms, 50ms, 3000ms});
    ASSERT_TRUE(call(true).ok());
    probe.set([](std::size_t) { return false; });
    connection.notice(SystemChange::Resumed);
    ASSERT_TRUE(eventually([&] { return probe.times_asked() >= 1; }));

    EXPECT_EQ(call(false).value(), "Disconnected");
    EXPECT_EQ(connection.state().phase, ConnectionPhase::Disconnected);
    EXPECT_EQ(launcher.calls.size(), 1u);
    // Nothing comes back later either.
    const int asked = probe.times_asked();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(probe.times_asked(), asked);
    EXPECT_EQ(connection.state().phase, ConnectionPhase::Disconnected);
}

TEST_F(Recovering, ChangesWhileDisconnectedAreNotActedOn) {
    connection.notice(SystemChange::Resumed);
    connection.notice(SystemChange::NetworkChanged);
    std::this_thread::sleep_for(600ms);
    // Connecting afterwards brings no stale check with it.
    ASSERT_TRUE(call(true).ok());
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(probe.times_asked(), 0);
}

}  // namespace
}  // namespace corvane
