// Sleep and resume on Windows under Wine: the power messages, delivered to the hidden window the
// platform listens with as the system would deliver them, reach the listener and, through it, the
// connection's check.

#include "windows_test_support.h"  // <windows.h> first

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/connection/owning_connection.h"
#include "fake_platform.h"
#include "platform/system_changes/system_changes.h"

namespace corvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

struct Heard {
    std::mutex mutex;
    std::vector<SystemChange> changes;
    void operator()(SystemChange change) {
        std::lock_guard lock(mutex);
        changes.push_back(change);
    }
};

HWND power_window() {
    return FindWindowW(kPowerWindowClass, nullptr);
}

// Wine creates windows only with a display (its X11 driver); a real Windows always can.
bool windows_can_be_created() {
    const bool under_wine =
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return !under_wine || GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) != 0;
}

#define SKIP_WITHOUT_WINDOWS()     \
    if (!windows_can_be_created()) \
    GTEST_SKIP() << "Wine without a display creates no windows: run this suite under xvfb-run"

TEST(WindowsPowerEvents, SuspendAndResumeReachTheListenerFromAHiddenTopLevelWindow) {
    SKIP_WITHOUT_WINDOWS();
    Heard heard;
    {
        std::unique_ptr<PowerEvents> events = make_power_events();
        ASSERT_TRUE(events->start([&heard](SystemChange change) { heard(change); }).ok());
        const HWND window = power_window();
        ASSERT_NE(window, nullptr);
        // The system broadcasts power messages to top-level windows only; nothing shows.
        EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow());
        EXPECT_FALSE(IsWindowVisible(window));

        // Sent, as the system sends them: each is handled before SendMessage returns.
        EXPECT_EQ(SendMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0), TRUE);
        EXPECT_EQ(SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), TRUE);
        // The resume for a present user follows the automatic one and says nothing new; a power
        // setting or the battery is no sleep.
        SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
        SendMessageW(window, WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE, 0);
    }
    EXPECT_EQ(heard.changes, (std::vector{SystemChange::Suspending, SystemChange::Resumed}));
    // Destroyed with the listener: no window is left to be told anything.
    EXPECT_EQ(power_window(), nullptr);
}

// Passes once a second engine runs: the first one's tunnel went with the old network.
struct SecondEnginePasses : TunnelProbe {
    explicit SecondEnginePasses(FakeLauncher& launcher) : launcher(launcher) {}
    bool passes() override { return launcher.calls.size() >= 2; }
    FakeLauncher& launcher;
};

TEST(WindowsPowerEvents, TheResumeMessageReachesTheConnectionsCheck) {
    SKIP_WITHOUT_WINDOWS();
    FakeEngineWorld world;
    SecondEnginePasses probe(world.launcher);
    world.connection.set_tunnel_probe(&probe, {50ms, 200ms, 50ms, 3000ms});
    world.connection.open();
    std::promise<Result<std::string>> started;
    ASSERT_TRUE(world.connection
                    .request_start(R"({"outbounds":[]})",
                                   [&](const Result<std::string>& r) { started.set_value(r); })
                    .ok());
    ASSERT_TRUE(started.get_future().get().ok());

    std::unique_ptr<PowerEvents> events = make_power_events();
    ASSERT_TRUE(
        events->start([&world](SystemChange change) { world.connection.notice(change); }).ok());
    SendMessageW(power_window(), WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
    SendMessageW(power_window(), WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    EXPECT_TRUE(eventually([&] { return world.launcher.calls.size() == 2; }));
    EXPECT_TRUE(
        eventually([&] { return world.connection.state().phase == ConnectionPhase::Connected; }));
    world.connection.shutdown();
}

}  // namespace
}  // namespace corvane
