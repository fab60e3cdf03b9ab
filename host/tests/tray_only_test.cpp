// Giving up the page while hidden: the start mode carried to the next run, the delay setting,
// when a hand-over may happen, and what the tray does while the program runs tray-only.

#include "core/desktop/hand_over.h"
#include "core/desktop/tray_only_logic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_platform.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// Takes each mode to its name and back, so the text given to the next run and the parser can't
// drift apart.
TEST(StartMode, NamesReadBackAndAnythingElseIsAnOrdinaryStart) {
    for (const StartMode mode : {StartMode::TrayOnly, StartMode::Show, StartMode::ConnectHidden}) {
        const std::string name(start_mode_name(mode));
        EXPECT_EQ(parse_start_mode(name.c_str()), mode) << name;
    }
    // The match is exact: a capital letter, a trailing space or newline, or leading dashes all
    // give an ordinary start, and so does a variable that is not set (null).
    for (const char* value : {static_cast<const char*>(nullptr), "", "normal", "Tray-only",
                              "tray-only ", "show\n", "--tray-only"}) {
        EXPECT_EQ(parse_start_mode(value), StartMode::Normal) << (value ? value : "(unset)");
    }
}

TEST(TrayOnlyDelay, SecondsFromTheSettingZeroForNeverAndTheDefaultOtherwise) {
    // One day, 86400 s, is the longest delay taken. 86401 is not cut down to it but falls back to
    // the default of 60 s, as signs, fractions, units, spaces and overflowing numbers do.
    const std::vector<std::pair<const char*, std::optional<std::chrono::seconds>>> table = {
        {nullptr, 60s},    {"", 60s},      {"2", 2s},    {"0", std::nullopt},
        {"86400", 86400s}, {"86401", 60s}, {"-1", 60s},  {"1.5", 60s},
        {"2s", 60s},       {" 2", 60s},    {"abc", 60s}, {"99999999999999999999", 60s},
    };
    for (const auto& [value, expected] : table) {
        EXPECT_EQ(tray_only_delay(value), expected) << (value ? value : "(unset)");
    }
}

TEST(HandOver, OnlyASettledConnectionIsHandedOver) {
    EXPECT_TRUE(may_hand_over(ConnectionPhase::Disconnected));
    EXPECT_TRUE(may_hand_over(ConnectionPhase::Connected));
    EXPECT_FALSE(may_hand_over(ConnectionPhase::Connecting));
    EXPECT_FALSE(may_hand_over(ConnectionPhase::Disconnecting));
}

// Writes requests down as text instead of acting on them, so a test can compare what was asked and
// in which order, and an exit request doesn't end the test process.
struct RecordingShell : TrayOnlyShell {
    std::vector<std::string> requests;
    void hand_over(StartMode mode) override {
        requests.push_back("hand over " + std::string(start_mode_name(mode)));
    }
    void exit_application(int status) override {
        requests.push_back("exit " + std::to_string(status));
    }
};

using Requests = std::vector<std::string>;

class TrayOnly : public testing::Test, protected FakeEngineWorld {
  protected:
    RecordingShell shell;
    // Built from shell, so shell has to be declared before it.
    TrayOnlyLogic tray{shell, connection};
};

TEST_F(TrayOnly, WhatNeedsThePageStartsTheProgramAgainWithIt) {
    const std::vector<std::pair<std::string, Requests>> table = {
        {"show", {"hand over show"}},
        {"connect", {"hand over connect-hidden"}},
        {"quit", {"exit 0"}},
        {"Show", {}},
        {"", {}},
    };
    for (const auto& [id, expected] : table) {
        // One shell serves the whole table; without the clear, a row would still see the requests
        // of the rows before it.
        shell.requests.clear();
        tray.on_menu_item(id);
        EXPECT_EQ(shell.requests, expected) << id;
    }
}

TEST_F(TrayOnly, ALeftClickOrASecondLaunchShowsTheWindowOtherClicksNothing) {
    // Only the release acts, so the press and release of one click give one hand-over, not two.
    const std::vector<std::pair<TrayClick, Requests>> table = {
        {TrayClick::LeftRelease, {"hand over show"}},
        {TrayClick::LeftPress, {}},
        {TrayClick::Right, {}},
        {TrayClick::Middle, {}},
        {TrayClick::Double, {}},
    };
    for (const auto& [click, expected] : table) {
        shell.requests.clear();
        tray.on_icon_click(click);
        EXPECT_EQ(shell.requests, expected);
    }
    shell.requests.clear();
    tray.on_second_launch();
    EXPECT_EQ(shell.requests, Requests{"hand over show"});
}

TEST_F(TrayOnly, DisconnectStopsTheEngineWithoutThePage) {
    ASSERT_TRUE(engine.start("{}").ok());
    connection.open();
    ASSERT_EQ(connection.state().phase, ConnectionPhase::Connected);
    tray.on_menu_item("disconnect");
    // The disconnect may finish after the call returns, so the test polls for up to 500 × 10 ms =
    // 5 s and leaves as soon as the phase is reached. A timeout shows up in the expectation below.
    for (int i = 0; i < 500 && connection.state().phase != ConnectionPhase::Disconnected; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(connection.state().phase, ConnectionPhase::Disconnected);
    EXPECT_FALSE(engine.is_running());
    EXPECT_TRUE(shell.requests.empty());
}

TEST_F(TrayOnly, TheExitStopsTheEngine) {
    ASSERT_TRUE(engine.start("{}").ok());
    connection.open();
    tray.on_exit_requested();
    // There is no wait here, unlike after a disconnect: the engine has to be down by the time
    // on_exit_requested returns.
    EXPECT_FALSE(engine.is_running());
}

}  // namespace
}  // namespace corvane
