// Tray menu, tray icon and close button, against a shell that records what it is asked to do.

#include "core/desktop/tray_logic.h"

#include <gtest/gtest.h>

#include <future>

#include "fake_platform.h"

namespace corvane {
namespace {

using namespace testing_support;

// Each request is appended as text in call order, so comparing the whole vector checks the order
// and also that nothing extra was asked. The tray_available query leaves no entry.
struct RecordingWindow : ShellWindow {
    std::vector<std::string> requests;
    bool has_tray = true;

    void show() override { requests.push_back("show"); }
    void unminimize() override { requests.push_back("unminimize"); }
    void focus() override { requests.push_back("focus"); }
    void hide() override { requests.push_back("hide"); }
    void minimize() override { requests.push_back("minimize"); }
    bool tray_available() const override { return has_tray; }
    // The prefix keeps a broadcast apart from a window request: an event named show would be
    // recorded as "event show", not "show".
    void broadcast(std::string_view event) override {
        requests.push_back("event " + std::string(event));
    }
    void exit_application(int status) override {
        requests.push_back("exit " + std::to_string(status));
    }
};

using Requests = std::vector<std::string>;
const Requests kShow = {"show", "unminimize", "focus"};

// Members are built in declaration order, so state and window must stay above tray, which is
// constructed from them. The connection comes from the FakeEngineWorld base and exists before any
// member.
class Tray : public testing::Test, protected FakeEngineWorld {
  protected:
    AppState state;
    RecordingWindow window;
    TrayLogic tray{window, connection, state};
};

TEST_F(Tray, MenuItemsInOrderWithTheirLabels) {
    const std::vector<std::pair<std::string, std::string>> expected = {{"show", "Открыть"},
                                                                       {"connect", "Подключить"},
                                                                       {"disconnect", "Отключить"},
                                                                       {"quit", "Выход"}};
    // The sizes must match before the loop, which indexes kTrayMenu by the expected count.
    ASSERT_EQ(kTrayMenu.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(kTrayMenu[i].id, expected[i].first);
        EXPECT_EQ(kTrayMenu[i].label, expected[i].second);
    }
}

TEST_F(Tray, EachMenuItemMakesItsRequests) {
    // Ids match exactly: "Show" and the empty id ask for nothing. Connect broadcasts its event
    // before the window is shown, while disconnect asks nothing of the window.
    const std::vector<std::pair<std::string, Requests>> table = {
        {"show", kShow},    {"connect", {"event tray-connect", "show", "unminimize", "focus"}},
        {"disconnect", {}}, {"Show", {}},
        {"", {}},           {"quit", {"exit 0"}},
    };
    for (const auto& [id, expected] : table) {
        window.requests.clear();
        tray.on_menu_item(id);
        EXPECT_EQ(window.requests, expected) << id;
    }
}

TEST_F(Tray, DisconnectStopsTheConnectionItselfWithoutThePage) {
    connection.open();
    std::promise<Result<std::string>> started;
    ASSERT_TRUE(
        connection.request_start("{}", [&](const Result<std::string>& r) { started.set_value(r); })
            .ok());
    // Blocks until the start's callback has delivered its result, so the disconnect below meets a
    // started engine and not a start still under way.
    ASSERT_TRUE(started.get_future().get().ok());
    tray.on_menu_item("disconnect");
    // The stop may finish after on_menu_item returns, so the engine and the phase are each polled
    // instead of read once.
    EXPECT_TRUE(eventually([&] { return !engine.is_running(); }));
    EXPECT_TRUE(
        eventually([&] { return connection.state().phase == ConnectionPhase::Disconnected; }));
    EXPECT_EQ(window.requests, Requests{});
    connection.shutdown();
}

TEST_F(Tray, QuitStopsOnceAtTheExitAndExitsEvenWhenTheStopFails) {
    ASSERT_TRUE(engine.start("{}").ok());
    // With both ways of stopping refused, one exit tries plain and then has elevated to count too.
    // Each counter must read 1 after two exit requests; a repeated stop would make it 2.
    processes.refuse_plain = processes.refuse_elevated = true;
    tray.on_menu_item("quit");
    EXPECT_EQ(window.requests, Requests{"exit 0"});
    // The exit's handling is the one stop; a second exit request asks for nothing again.
    tray.on_exit_requested();
    tray.on_exit_requested();
    EXPECT_EQ(processes.plain_calls, 1);
    EXPECT_EQ(processes.elevated_calls, 1);
    // The engine outlived it and stays recorded for the next start.
    EXPECT_TRUE(engine.is_running());
    EXPECT_TRUE(fs::exists(config_dir() / "engine.json"));
}

TEST_F(Tray, TheTrayShowsTheConnectionsState) {
    struct Row {
        ConnectionPhase phase;
        TrayView view;
    };
    // The first flag is true only for Connected, the second only for Disconnected, and the third
    // for every phase but Disconnected. Connecting and Disconnecting differ in their tooltip
    // alone.
    const Row table[] = {
        {ConnectionPhase::Disconnected, {"Corvane — Отключено", false, true, false}},
        {ConnectionPhase::Connecting, {"Corvane — Подключение...", false, false, true}},
        {ConnectionPhase::Connected, {"Corvane — Подключено", true, false, true}},
        {ConnectionPhase::Disconnecting, {"Corvane — Отключение...", false, false, true}},
    };
    for (const Row& row : table) {
        EXPECT_EQ(tray_view(row.phase), row.view) << phase_name(row.phase);
    }
}

TEST(TrayView, TheTooltipSaysTheInternetIsBlockedUntilConnected) {
    ConnectionState blocked;
    blocked.blocking = true;
    // The flags equal those of the plain Disconnected row: blocking changes the text and nothing
    // else.
    EXPECT_EQ(tray_view(blocked),
              (TrayView{"Corvane — Интернет заблокирован до подключения", false, true, false}));
    // Through the tunnel nothing is blocked that the user would notice.
    blocked.phase = ConnectionPhase::Connected;
    // The blocking flag is still set here, so the Connected phase has to win over it.
    EXPECT_EQ(tray_view(blocked).tooltip, "Corvane — Подключено");
}

TEST(TrayView, TheTooltipSaysWhyTheEngineIsRestarted) {
    ConnectionState recovering{ConnectionPhase::Connecting, 5, std::nullopt, std::nullopt};
    // A reason replaces the phase's own text after the dash, and the flags stay those of
    // Connecting. Once it is reset, the usual Connecting text returns.
    recovering.reason = "Восстановление подключения…";
    EXPECT_EQ(tray_view(recovering),
              (TrayView{"Corvane — Восстановление подключения…", false, false, true}));
    recovering.reason.reset();
    EXPECT_EQ(tray_view(recovering).tooltip, "Corvane — Подключение...");
}

TEST_F(Tray, OnlyALeftReleaseShowsTheWindow) {
    const std::vector<std::pair<TrayClick, Requests>> table = {{TrayClick::LeftRelease, kShow},
                                                               {TrayClick::LeftPress, {}},
                                                               {TrayClick::Right, {}},
                                                               {TrayClick::Middle, {}},
                                                               {TrayClick::Double, {}}};
    for (const auto& [click, expected] : table) {
        window.requests.clear();
        tray.on_icon_click(click);
        // The click is printed as its number, because a scoped enum has no stream output of its
        // own.
        EXPECT_EQ(window.requests, expected) << static_cast<int>(click);
    }
}

TEST_F(Tray, CloseHidesUntilThePageTurnsThatOff) {
    // A fresh AppState hides on close. The handler makes the hide request itself and also returns
    // what it chose.
    EXPECT_EQ(tray.on_close_requested(), CloseAction::Hide);
    EXPECT_EQ(window.requests, Requests{"hide"});

    state.set_minimize_on_close(false);
    window.requests.clear();
    EXPECT_EQ(tray.on_close_requested(), CloseAction::Close);
    // For Close the window is asked nothing; the returned action is the only outcome.
    EXPECT_TRUE(window.requests.empty());
}

TEST_F(Tray, WithoutATrayCloseMinimizesSoTheWindowCanComeBack) {
    // Changed after tray was built, so this also shows that availability is asked at the close and
    // not remembered from construction.
    window.has_tray = false;
    EXPECT_EQ(tray.on_close_requested(), CloseAction::Minimize);
    EXPECT_EQ(window.requests, Requests{"minimize"});
}

TEST_F(Tray, HidingLeavesTheEngineRunningAndExitStopsIt) {
    ASSERT_TRUE(engine.start("{}").ok());
    tray.on_close_requested();
    EXPECT_TRUE(engine.is_running());
    tray.on_exit_requested();
    EXPECT_FALSE(engine.is_running());
    tray.on_exit_requested();  // a second exit request finds nothing to stop
    // Hiding adds no stop, and the first exit's plain stop succeeds, so the count stays at 1
    // through the close and both exits.
    EXPECT_EQ(processes.plain_calls, 1);
}

}  // namespace
}  // namespace corvane
