// The controller with the real Windows layer under Wine: real processes, the stand-in engine,
// and the PowerShell stand-in in place of PowerShell and its elevation prompt.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/utf8.h"
#include "core/engine/controller.h"
#include "core/engine/launch_script.h"
#include "core/engine/log.h"
#include "windows_test_support.h"

namespace corvane {
namespace {

using namespace testing_support;

// Expected for two rows of the failure table: exit codes 1 and 2 of PowerShell must both end in
// this text.
const std::string kAdmin = "Нужны права администратора для VPN. Подтвердите запрос UAC.";
constexpr const char* kEngineName = "sing-box-x86_64-pc-windows-msvc.exe";

class WindowsEngine : public testing::Test {
  protected:
    WindowsEngine() {
        use_stand_ins();
        // An apostrophe and a typographic one in every path: PowerShell must get them doubled.
        const fs::path odd = temp.path() / path_from_utf8("O'Brien d’Artagnan");
        // Resources and executable name the same directory, with the engine in its binaries
        // subdirectory. Everything the program writes goes under roaming instead.
        folders.roaming = odd / "AppData";
        folders.resources = odd / "Corvane";
        folders.executable = odd / "Corvane";
        engine_path = odd / "Corvane" / "binaries" / kEngineName;
        // copy_file creates no directories, so binaries has to exist first.
        fs::create_directories(engine_path.parent_path());
        // A copy of its own lets a test delete the engine without touching the built program, and
        // keeps a search by this path from finding engines of other suites.
        fs::copy_file(fs::absolute(CORVANE_STAND_IN_ENGINE), engine_path);
        set_environment("CORVANE_POWERSHELL_LOG", path_to_utf8(temp.path() / "powershell.log"));
        set_environment("CORVANE_STAND_IN_LOG", path_to_utf8(temp.path() / "engine.log"));
        // A test that wants a failing launch replaces this answer before it calls start().
        set_environment("CORVANE_POWERSHELL_ANSWER", "");
    }
    ~WindowsEngine() override {
        // Reset before stop(): ending a process with elevation also goes through PowerShell, which
        // must not then give the failure a test chose for its start.
        set_environment("CORVANE_POWERSHELL_ANSWER", "");
        (void)manager.stop();  // nothing a test started may outlive it
        set_environment("CORVANE_POWERSHELL_LOG", "");
        set_environment("CORVANE_STAND_IN_LOG", "");
    }

    // Needs folders.roaming to be set, which the constructor sees to. The configuration, the PID
    // file and the engine's log are all looked for here.
    fs::path config_dir() const { return folders.roaming.value() / kAppIdentifier / "config"; }
    // The configuration as given, with the engine told to write its log where the program reads
    // it (the elevated start cannot hand it a stream).
    std::string as_written(const std::string& given) const {
        return with_log_output(given, config_dir() / kEngineLogName);
    }
    std::vector<nlohmann::json> powershell_runs() const {
        return read_json_lines(temp.path() / "powershell.log");
    }
    // Asks only whether some process holds the id; the start time itself is not compared.
    bool alive(std::uint32_t pid) { return platform.process_control->start_time(pid).has_value(); }

    TempDir temp;
    FixedFolders folders;
    fs::path engine_path;
    NativePlatform platform = make_native_platform();
    EngineController manager{
        {folders, *platform.launcher, *platform.process_control, platform.engine_names}};
};

TEST_F(WindowsEngine, StartLaunchesTheEngineThroughPowerShellAndStopEndsIt) {
    const Result<std::string> started = manager.start(R"({"outbounds":[]})");
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started.value(), "Connected");

    const fs::path config = config_dir() / "singbox.json";
    const fs::path pid_file = config_dir() / "singbox.pid";
    const std::vector<nlohmann::json> runs = powershell_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], nlohmann::json({"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                                       build_launch_script(engine_path, config, pid_file)}));
    // The script is the fifth argument, right after -Command.
    const std::string script = runs[0][4];
    // The comparison above builds its expectation with build_launch_script itself, so it would not
    // notice wrong quoting there. This literal does: O'Brien must arrive as O''Brien, and the
    // typographic apostrophe doubled likewise.
    EXPECT_NE(script.find("-FilePath '" + path_to_utf8(temp.path()) +
                          "\\O''Brien d’’Artagnan\\Corvane\\binaries\\" + kEngineName + "'"),
              std::string::npos)
        << script;

    const std::string pid_text = read_file(pid_file);
    ASSERT_FALSE(pid_text.empty());
    // Checked before stoul, which stops at the first character that is no digit and would read
    // "12ab" as 12.
    EXPECT_EQ(pid_text.find_first_not_of("0123456789"), std::string::npos) << pid_text;
    const auto pid = static_cast<std::uint32_t>(std::stoul(pid_text));
    EXPECT_TRUE(alive(pid));
    EXPECT_TRUE(manager.is_running());
    // The engine writes this log from its own process, so the file may appear only after start()
    // has returned.
    ASSERT_TRUE(eventually([&] { return fs::exists(temp.path() / "engine.log"); }));
    EXPECT_EQ(read_json_lines(temp.path() / "engine.log").at(0),
              nlohmann::json({"run", "-c", path_to_utf8(config)}));
    // The elevated start hands the engine no streams: it writes its own log, where the program
    // reads the engine's lines.
    const fs::path log = config_dir() / kEngineLogName;
    EXPECT_EQ(nlohmann::json::parse(read_file(config))["log"]["output"], path_to_utf8(log));
    EXPECT_TRUE(eventually(
        [&] { return read_file(log).find("sing-box (stand-in) started") != std::string::npos; }));

    EXPECT_EQ(manager.stop().value(), "Disconnected");
    // Asked once, without waiting: stop() may return only when the process is really gone.
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(manager.is_running());
}

// One way for the launch to fail. The name becomes part of the test's name, so it must be unique
// and hold only letters, digits and underscores.
struct LaunchAnswer {
    const char* name;
    const char* answer;  // what the PowerShell stand-in does
    std::string expected;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const LaunchAnswer& row, std::ostream* out) {
    *out << row.name;
}

// Joins the table row to the fixture, so every row runs with a fresh directory tree and manager.
class WindowsLaunchFailure : public WindowsEngine,
                             public testing::WithParamInterface<LaunchAnswer> {};

TEST_P(WindowsLaunchFailure, FailsWithItsTextAndKeepsTheConfiguration) {
    // Set before start(), because a child process gets its environment when it is created.
    set_environment("CORVANE_POWERSHELL_ANSWER", GetParam().answer);
    const Result<std::string> started = manager.start(R"({"x":1})");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), GetParam().expected);
    EXPECT_FALSE(manager.is_running());
    // The configuration is written before the launch and stays after a failure, with the log
    // output already added.
    EXPECT_EQ(read_file(config_dir() / "singbox.json"), as_written(R"({"x":1})"));
    // A failed launch is not tried again, which would bring up a second prompt.
    EXPECT_EQ(powershell_runs().size(), 1u);
}

// The PID file is judged in steps: it must exist, hold a number, and name a live process.
// 4000000000 still fits in 32 bits (the limit is 4294967295), so that row passes the parsing and
// fails only because no such process runs. A missing file and a dead process share one text;
// garbled and empty content share another.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowsLaunchFailure,
    testing::Values(
        LaunchAnswer{"prompt_refused", "exit:1", kAdmin},
        LaunchAnswer{"no_process_object", "exit:2", kAdmin},
        LaunchAnswer{"pid_file_missing", "no-pid-file", "sing-box не запустился после UAC."},
        LaunchAnswer{"pid_file_garbled", "pid:12ab", "Не удалось прочитать PID sing-box."},
        LaunchAnswer{"pid_file_empty", "pid:", "Не удалось прочитать PID sing-box."},
        LaunchAnswer{"pid_of_no_process", "pid:4000000000", "sing-box не запустился после UAC."}),
    [](const testing::TestParamInfo<LaunchAnswer>& info) { return info.param.name; });

TEST_F(WindowsEngine, MissingEngineIsReportedWithoutRunningPowerShell) {
    fs::remove(engine_path);
    const Result<std::string> started = manager.start("{}");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "sing-box не найден. Переустановите Corvane.");
    // The configuration is on disk although no engine was found: start() writes it whether or not
    // a launch can follow.
    EXPECT_EQ(read_file(config_dir() / "singbox.json"), as_written("{}"));
    EXPECT_TRUE(powershell_runs().empty());
}

TEST_F(WindowsEngine, PowerShellThatCannotStartGivesTheLaunchTextWithTheSystemsReason) {
    platform = make_native_platform({std::nullopt, path_to_utf8(temp.path() / "missing.exe")});
    EngineController without_powershell{
        {folders, *platform.launcher, *platform.process_control, platform.engine_names}};
    const Result<std::string> started = without_powershell.start("{}");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(),
              "Не удалось запустить sing-box: " + system_error_text(ERROR_FILE_NOT_FOUND));
}

TEST_F(WindowsEngine, EngineThatEndedByItselfIsReportedGone) {
    ASSERT_TRUE(manager.start("{}").ok());
    const auto pid =
        static_cast<std::uint32_t>(std::stoul(read_file(config_dir() / "singbox.pid")));
    HANDLE engine = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    ASSERT_NE(engine, nullptr);
    TerminateProcess(engine, 0);
    CloseHandle(engine);
    // TerminateProcess only starts the end; Wine then still lets the id be opened for a while.
    ASSERT_TRUE(eventually([&] { return !alive(pid); }));
    EXPECT_FALSE(manager.is_running());
    // Stopping an engine that is already gone counts as success.
    EXPECT_EQ(manager.stop().value(), "Disconnected");
}

TEST_F(WindowsEngine, ScriptThatFailsAfterStartingTheEngineLeavesNoEngine) {
    set_environment("CORVANE_POWERSHELL_ANSWER", "started:3");
    const Result<std::string> started = manager.start("{}");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "Не удалось записать PID sing-box.");
    // Without this check the empty search below would also hold if no engine had ever run.
    EXPECT_TRUE(fs::exists(temp.path() / "engine.log")) << "the engine never started";
    // The search goes by this fixture's own copy of the engine, so engines of other suites cannot
    // keep it from coming back empty.
    EXPECT_TRUE(eventually([&] {
        return platform.process_control->find_engines(engine_path, config_dir() / "singbox.json")
            .empty();
    }));
    EXPECT_FALSE(manager.is_running());
}

// Tests the process control directly, without a manager. The destructor ends no process, so each
// test ends the engine it started.
class WindowsProcessControl : public testing::Test {
  protected:
    WindowsProcessControl() {
        use_stand_ins();
        set_environment("CORVANE_POWERSHELL_LOG", path_to_utf8(temp.path() / "powershell.log"));
    }
    ~WindowsProcessControl() override { set_environment("CORVANE_POWERSHELL_LOG", ""); }

    TempDir temp;
    NativePlatform platform = make_native_platform();
    // Refers into platform and therefore has to be declared after it.
    ProcessControl& control = *platform.process_control;
};

TEST_F(WindowsProcessControl, TerminateEndsALiveProcessAndLeavesAnEndedOneAlone) {
    const DWORD pid = start_stand_in_engine(temp.path());
    ASSERT_NE(pid, 0u);
    const std::optional<ProcessStartTime> started = control.start_time(pid);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(control.start_time(pid), started);  // the same process gives the same time

    // A process is named by its id together with its start time, because Windows hands out ids
    // again.
    EXPECT_TRUE(control.terminate(pid, *started));
    // Not wrapped in eventually(): terminate() has to wait for the end before it returns.
    EXPECT_FALSE(control.start_time(pid).has_value());
    EXPECT_TRUE(control.terminate(pid, *started));  // ended already: nothing to do
}

TEST_F(WindowsProcessControl, TheStartTimeIsADateForTheConnectionsSince) {
    const DWORD pid = start_stand_in_engine(temp.path());
    ASSERT_NE(pid, 0u);
    const std::int64_t started = control.epoch_ms(control.start_time(pid).value());
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // The start may seem up to a second ahead of the clock and at most a minute old. A raw Windows
    // file time, counted in 100 ns ticks from 1601, would fall far outside this window.
    EXPECT_LE(started, now + 1000);
    EXPECT_GT(started, now - 60000);
    EXPECT_TRUE(control.terminate(pid, control.start_time(pid).value()));
}

TEST_F(WindowsProcessControl, ElevatedTerminateChecksTheStartAgainWithRunAs) {
    const DWORD pid = start_stand_in_engine(temp.path());
    ASSERT_NE(pid, 0u);
    const ProcessStartTime started = control.start_time(pid).value();
    EXPECT_TRUE(control.terminate_elevated(pid, started));
    EXPECT_FALSE(control.start_time(pid).has_value());
    const std::vector<nlohmann::json> runs = read_json_lines(temp.path() / "powershell.log");
    ASSERT_EQ(runs.size(), 1u);
    const std::string id = std::to_string(pid);
    // The outer PowerShell only asks for elevation; the inner one looks at the start time again,
    // since the id may pass to another process while the prompt is open. ToFileTimeUtc gives the
    // same number as ProcessStartTime, so the two compare directly. With -Wait the outer run lasts
    // until the inner one is done.
    EXPECT_EQ(runs[0], nlohmann::json({"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                                       "Start-Process powershell -ArgumentList "
                                       "'-NoProfile','-Command','$p = Get-Process -Id " +
                                           id +
                                           " -ErrorAction SilentlyContinue; if ($p -and "
                                           "$p.StartTime.ToFileTimeUtc() -eq " +
                                           std::to_string(started) + ") { Stop-Process -Id " + id +
                                           " -Force }' -Verb RunAs -WindowStyle Hidden -Wait"}));
}

TEST_F(WindowsProcessControl, AProcessThatReusedTheIdIsNotEnded) {
    const DWORD pid = start_stand_in_engine(temp.path());
    ASSERT_NE(pid, 0u);
    const ProcessStartTime started = control.start_time(pid).value();
    EXPECT_TRUE(
        control.terminate(pid, started + 1));  // "the engine" is gone; a stranger has its id
    EXPECT_EQ(control.start_time(pid), started);
    // The "stranger" is this test's own engine, and its true start time ends it.
    EXPECT_TRUE(control.terminate(pid, started));
}

TEST_F(WindowsProcessControl, EnginesAreFoundByTheirExecutable) {
    const DWORD pid = start_stand_in_engine(temp.path());
    ASSERT_NE(pid, 0u);
    const ProcessStartTime started = control.start_time(pid).value();
    // An elevated engine's arguments can't be read: the executable alone decides.
    // (Other suites may run the same program meanwhile: only ours is looked for.)
    const auto found = control.find_engines(fs::absolute(CORVANE_STAND_IN_ENGINE), "ignored");
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const ProcessControl::Found& f) {
        return f.pid == pid && f.started == started;
    }));
    // No process runs from this path, so nothing may be returned for it.
    EXPECT_TRUE(control.find_engines(temp.path() / "elsewhere.exe", "ignored").empty());
    EXPECT_TRUE(control.terminate(pid, started));
}

TEST_F(WindowsProcessControl, NoProcessHasNoStartTime) {
    // Id 0 belongs to the system's idle process, which cannot be opened.
    EXPECT_FALSE(control.start_time(0).has_value());
    EXPECT_FALSE(control.start_time(4000000000u).has_value());
}

}  // namespace
}  // namespace corvane
