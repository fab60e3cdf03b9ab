// The controller's steps and texts, against stand-ins for the OS.

#include "core/engine/controller.h"

#include <gtest/gtest.h>

#include <map>

#include "fake_platform.h"
#include "test_support.h"

namespace corvane {
namespace {

using testing_support::FakeEngineWorld;
using testing_support::FakeLauncher;
using testing_support::FakeProcessControl;
using testing_support::FixedFolders;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Runs one engine controller through start, stop and is_running with folders, a launcher and a
// process table that the tests control. A test sets switches on launcher or processes, calls the
// controller, then checks the returned text together with launcher.calls, the processes still live
// and the counts of plain and elevated kills. The fakes keep their state between calls, so a later
// start or stop in the same test sees what earlier ones left. Ids count up from 4000, which is why
// a second engine is looked for under 4001.
class Controller : public testing::Test, protected FakeEngineWorld {
  protected:
    EngineController& manager = engine;
};

TEST_F(Controller, StartWritesTheConfigLaunchesAndRecordsTheEngine) {
    const Result<std::string> started = manager.start(R"({"inbounds":[]})");
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started.value(), "Connected");
    EXPECT_EQ(read_file(config_dir() / "singbox.json"), R"({"inbounds":[]})");
    ASSERT_EQ(launcher.calls.size(), 1u);
    // The order of the three paths matters: executable, configuration, then the file the launch
    // leaves the process id in.
    EXPECT_EQ(launcher.calls[0],
              (std::vector<fs::path>{temp.path() / "res/binaries/sing-box-triple",
                                     config_dir() / "singbox.json", config_dir() / "singbox.pid"}));
    EXPECT_TRUE(manager.is_running());
}

TEST_F(Controller, ConfigFileIsReadableByItsOwnerOnly) {
    // The old text is longer than the new "{}", so a write that failed to truncate would leave a
    // tail and break the comparison. Opening the mode to everyone first shows that an existing
    // file is narrowed too, not just a newly created one.
    write_file(config_dir() / "singbox.json", "an older and longer configuration");
    fs::permissions(config_dir() / "singbox.json", fs::perms::all);
    ASSERT_TRUE(manager.start("{}").ok());
    EXPECT_EQ(read_file(config_dir() / "singbox.json"), "{}");
#ifndef _WIN32
    // Windows has no mode bits to check: the file takes the access list of the user's own
    // profile folder it lies in, and std::filesystem shows only the read-only attribute.
    const fs::perms perms = fs::status(config_dir() / "singbox.json").permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
#endif
}

TEST_F(Controller, SecondStartEndsTheFirstEngine) {
    ASSERT_TRUE(manager.start("{}").ok());
    ASSERT_TRUE(manager.start("{}").ok());
    // One plain kill for two starts: the second start ends engine 4000 before it launches 4001.
    // Without that step two engines would be live here.
    EXPECT_EQ(processes.plain_calls, 1);
    EXPECT_EQ(processes.live.size(), 1u);
    EXPECT_EQ(processes.live.begin()->first, 4001u);
}

TEST_F(Controller, StopWithNothingRecordedEndsNothing) {
    const Result<std::string> stopped = manager.stop();
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped.value(), "Disconnected");
    EXPECT_EQ(processes.plain_calls + processes.elevated_calls, 0);
}

TEST_F(Controller, StopEndsTheEngineAndForgetsIt) {
    ASSERT_TRUE(manager.start("{}").ok());
    ASSERT_EQ(manager.stop().value(), "Disconnected");
    EXPECT_TRUE(processes.live.empty());
    EXPECT_FALSE(manager.is_running());
    ASSERT_TRUE(manager.stop().ok());  // the exit path stops a second time
    // Still 1 after two stops, because the first one dropped the record and left the second with
    // nothing to end.
    EXPECT_EQ(processes.plain_calls, 1);
}

TEST_F(Controller, RefusedStopIsRetriedWithAdministratorRights) {
    // The refusal applies to the plain kill alone, so the stop has to go on to the elevated one
    // and still report success.
    processes.refuse_plain = true;
    ASSERT_TRUE(manager.start("{}").ok());
    ASSERT_TRUE(manager.stop().ok());
    EXPECT_EQ(processes.elevated_calls, 1);
    EXPECT_TRUE(processes.live.empty());
}

TEST_F(Controller, EngineThatSurvivesEveryStopStaysRecordedAndBlocksANewStart) {
    processes.refuse_plain = processes.refuse_elevated = true;
    ASSERT_TRUE(manager.start("{}").ok());
    const Result<std::string> stopped = manager.stop();
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "Не удалось остановить sing-box.");
    // A failed stop must keep the record. If it were dropped, the engine would go on running with
    // no later stop able to find it.
    EXPECT_TRUE(manager.is_running());

    const Result<std::string> restarted = manager.start("{}");
    ASSERT_FALSE(restarted.ok());
    EXPECT_EQ(restarted.error(), "Не удалось остановить sing-box.");
    // The count is still that of the first start: the second gave up at the failed stop, before
    // reaching the launcher, so two engines never run side by side.
    EXPECT_EQ(launcher.calls.size(), 1u);

    processes.refuse_elevated = false;  // the user accepts the prompt this time
    EXPECT_TRUE(manager.stop().ok());
    EXPECT_FALSE(manager.is_running());
}

TEST_F(Controller, EngineThatEndedByItselfIsForgottenAndNotKilled) {
    ASSERT_TRUE(manager.start("{}").ok());
    // Emptying the table stands for an engine that exited while the controller still holds its
    // record.
    processes.live.clear();
    EXPECT_FALSE(manager.is_running());
    ASSERT_TRUE(manager.stop().ok());
    EXPECT_EQ(processes.plain_calls, 0);
}

TEST_F(Controller, ProcessThatReusedTheEnginesIdIsNeitherReportedNorKilled) {
    ASSERT_TRUE(manager.start("{}").ok());
    processes.live[4000] = 99;  // same id, later start: a stranger
    EXPECT_FALSE(manager.is_running());
    // Id 4000 is still live, but its start value no longer matches the recorded one, so this start
    // goes ahead without a kill and its engine gets id 4001.
    ASSERT_TRUE(manager.start("{}").ok());
    processes.live[4001] = 99;
    ASSERT_TRUE(manager.stop().ok());
    // Covers both the second start and the stop: each met a live id with the wrong start value and
    // left it alone.
    EXPECT_EQ(processes.plain_calls, 0);
    EXPECT_EQ(processes.live.count(4001), 1u);
}

// One row of the failure table. An Error in exit_code means the launcher could not be run, while a
// number is what it returned. The last field has a default so that rows which don't need it can
// end at the expected text.
struct LaunchFailure {
    const char* name;
    Result<int> exit_code;
    std::optional<std::string> pid_text;
    bool engine_exits_at_once;
    std::string expected;
    std::optional<int> fails_after_start = {};
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LaunchFailure& c, std::ostream* os) {
    *os << c.name;
}

class ControllerLaunchFailure : public Controller,
                                public testing::WithParamInterface<LaunchFailure> {};

TEST_P(ControllerLaunchFailure, FailsWithItsTextRecordsNothingAndKeepsTheConfig) {
    // The launch happens inside start, so the fake must be set up completely before that call.
    launcher.exit_code = GetParam().exit_code;
    launcher.pid_text = GetParam().pid_text;
    launcher.engine_exits_at_once = GetParam().engine_exits_at_once;
    launcher.fails_after_start = GetParam().fails_after_start;
    const Result<std::string> started = manager.start(R"({"x":1})");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), GetParam().expected);
    EXPECT_FALSE(manager.is_running());
    // The configuration is written before the launch, so it is on disk whichever way the launch
    // fails.
    EXPECT_EQ(read_file(config_dir() / "singbox.json"), R"({"x":1})");
    // Whatever engine the launch started is gone: none runs that nobody recorded.
    EXPECT_TRUE(processes.live.empty());
}

// Exit codes 1, 2 and 126 share this text; the controller does not tell them apart for the user.
const std::string kAdmin = "Нужны права администратора для VPN. Подтвердите запрос UAC.";
const std::string kBadPid = "Не удалось прочитать PID sing-box.";

// Row names become part of the test names, so they must be unique and free of spaces. The
// oversized id 4294967296 is 2^32, one more than 32 unsigned bits can hold. The last row pairs
// exit code 0 with 3 in fails_after_start, for a launch that fails once the engine is already up.
INSTANTIATE_TEST_SUITE_P(
    Table, ControllerLaunchFailure,
    testing::Values(
        LaunchFailure{"launcher_missing",
                      Error{"No such file or directory"},
                      {},
                      false,
                      "Не удалось запустить sing-box: No such file or directory"},
        LaunchFailure{"refused_prompt", 1, {}, false, kAdmin},
        LaunchFailure{"no_process_object", 2, {}, false, kAdmin},
        LaunchFailure{"other_exit_code", 126, {}, false, kAdmin},
        LaunchFailure{"garbled_pid", 0, "12ab", false, kBadPid},
        LaunchFailure{"empty_pid", 0, "", false, kBadPid},
        LaunchFailure{"pid_too_large", 0, "4294967296", false, kBadPid},
        LaunchFailure{"pid_not_utf8", 0,
                      "\xFF\xFE"
                      "1\0"
                      "2\0",
                      false, "stream did not contain valid UTF-8"},
        LaunchFailure{"engine_died_during_pause", 0, {}, true, "sing-box не запустился после UAC."},
        LaunchFailure{"pid_not_written", 0, {}, false, "Не удалось записать PID sing-box.", 3}),
    [](const testing::TestParamInfo<LaunchFailure>& info) { return info.param.name; });

TEST_F(Controller, UnreadablePidEndsOnlyTheEngineOfThisConfiguration) {
    processes.live[77] = 5;  // the same executable with another configuration: not ours
    processes.commands[77] = {temp.path() / "res/binaries/sing-box-triple", temp.path() / "other"};
    launcher.pid_text = "12ab";
    ASSERT_FALSE(manager.start("{}").ok());
    // One process left means the engine this launch started was ended although its id could not be
    // read; the next line shows that the survivor is the stranger.
    EXPECT_EQ(processes.live.size(), 1u);
    EXPECT_EQ(processes.live.count(77), 1u);
}

// After a failed launch only this user's engines of this configuration are looked for, and only
// when the script may have started one: exit 0 (an unusable id) or 3 (the id not written).
TEST_F(Controller, TheSweepAfterAFailedLaunchEndsOnlyWhatTheLaunchMayHaveStarted) {
    struct Case {
        const char* name;
        int exit_code;
        std::optional<std::string> owner;  // of the engine already running this configuration
        bool ended;
    };
    const Case cases[] = {
        {"unusable id, this user's engine", 0, std::nullopt, true},
        {"id not written, this user's engine", 3, std::nullopt, true},
        {"unusable id, another user's engine", 0, "1001", false},
        {"elevation refused", 126, std::nullopt, false},
        {"elevation program failed", 127, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one controller and one process table, so leftovers of the previous case
        // have to go before engine 77 is planted again.
        processes.live.clear();
        processes.owners.clear();
        processes.live[77] = 5;
        // The configuration named as the controller names it (on Windows, with backslashes).
        processes.commands[77] = {temp.path() / "res/binaries/sing-box-triple",
                                  (config_dir() / "singbox.json").make_preferred()};
        if (c.owner)
            processes.owners[77] = *c.owner;
        // Code 3 is given through fails_after_start, not as the plain exit code. The row with 3
        // sets exit_code 0 and fails_after_start 3, while the row with 126 sets 126 and clears
        // fails_after_start.
        launcher.exit_code = c.exit_code == 3 ? 0 : c.exit_code;
        launcher.fails_after_start = c.exit_code == 3 ? std::optional<int>(3) : std::nullopt;
        launcher.pid_text = "12ab";
        ASSERT_FALSE(manager.start("{}").ok());
        EXPECT_EQ(processes.live.count(77), c.ended ? 0u : 1u);
        EXPECT_FALSE(manager.is_running());
    }
}

TEST_F(Controller, EngineWithAnUnreadablePidThatCannotBeEndedIsRecorded) {
    processes.refuse_plain = true;
    processes.refuse_elevated = true;
    launcher.pid_text = "12ab";
    const Result<std::string> started = manager.start("{}");
    ASSERT_FALSE(started.ok());
    // The text names the first failure, the unreadable id, and not the failed attempt to end the
    // engine that followed it.
    EXPECT_EQ(started.error(), "Не удалось прочитать PID sing-box.");
    // Still within reach: the status sees it and a stop tries again.
    EXPECT_TRUE(manager.is_running());
    // Elevated kills are still refused, so the stop below can succeed through the plain one alone.
    processes.refuse_plain = false;
    ASSERT_TRUE(manager.stop().ok());
    EXPECT_TRUE(processes.live.empty());
}

TEST_F(Controller, ExitCodeZeroWithoutAPidFileMeansTheEngineDidNotStart) {
    // Reports success but writes no id file and starts nothing, which the shared fake launcher is
    // not asked to do elsewhere in these tests.
    struct SilentLauncher : ElevatedLauncher {
        Result<int> launch_engine(const EngineLaunch&) override { return 0; }
    } silent;
    EngineController quiet_manager{{folders, silent, processes, {"sing-box-triple", "sing-box"}}};
    const Result<std::string> started = quiet_manager.start("{}");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "sing-box не запустился после UAC.");
}

TEST_F(Controller, MissingEngineStillWritesTheConfig) {
    // Takes away the folder the engine is launched from. The start must then fail after writing
    // the configuration and before calling the launcher.
    fs::remove_all(temp.path() / "res");
    const Result<std::string> started = manager.start("{\"a\":1}");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "sing-box не найден. Переустановите Corvane.");
    EXPECT_EQ(read_file(config_dir() / "singbox.json"), "{\"a\":1}");
    EXPECT_TRUE(launcher.calls.empty());
}

TEST_F(Controller, UnusableConfigFolderFailsWithTheSystemsText) {
    write_file(temp.path() / "blocker", "a file where a folder should be");
    // The roaming folder is now a regular file, so no folder can be made beneath it and the start
    // fails before any launch.
    folders.roaming = temp.path() / "blocker";
    const Result<std::string> started = manager.start("{}");
    ASSERT_FALSE(started.ok());
    // The expected text is taken from the error code because its wording differs between systems.
    EXPECT_EQ(started.error(), std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_TRUE(launcher.calls.empty());

    // The existing controller sees this change, so the folder is looked up again on each call and
    // its error is passed on unchanged.
    folders.roaming = Error{"roaming folder unknown"};
    EXPECT_EQ(manager.config_dir().error(), "roaming folder unknown");
}

}  // namespace
}  // namespace corvane
