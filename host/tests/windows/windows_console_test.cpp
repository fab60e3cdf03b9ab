// Console programs started by the host get CREATE_NO_WINDOW: the stand-ins for PowerShell, cmd's
// clip and taskkill record the console they were started with, and each must have one of its
// own without a window, not its starter's. This program lies beside the taskkill stand-in, which
// CreateProcessW finds before the system's own.

#include "windows_test_support.h"  // <windows.h> first

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/utf8.h"

namespace corvane {
namespace {

using namespace testing_support;

// Started with CREATE_NO_WINDOW: a console the starter is not attached to, without a window.
// Started without flags, a program shares its starter's console; where the starter has none
// (a windowed program, or this test under Wine), that is either a new console with a window
// (Windows: the flash) or none at all (Wine).
testing::AssertionResult has_own_windowless_console(const nlohmann::json& record) {
    const std::vector<DWORD> attached = record.at("console_processes").get<std::vector<DWORD>>();
    if (attached.empty())
        return testing::AssertionFailure() << "no console: " << record.dump();
    if (std::find(attached.begin(), attached.end(), GetCurrentProcessId()) != attached.end())
        return testing::AssertionFailure() << "the starter's console: " << record.dump();
    if (record.at("console_window").get<bool>())
        return testing::AssertionFailure() << "a console window: " << record.dump();
    return testing::AssertionSuccess();
}

class ConsoleFlags : public testing::Test {
  protected:
    ConsoleFlags() {
        use_stand_ins();
        set_environment("CORVANE_CONSOLE_LOG", path_to_utf8(log));
        set_environment("CORVANE_POWERSHELL_ANSWER", "exit:0");
    }
    ~ConsoleFlags() override {
        set_environment("CORVANE_CONSOLE_LOG", "");
        set_environment("CORVANE_POWERSHELL_ANSWER", "");
    }

    std::vector<nlohmann::json> records() const { return read_json_lines(log); }

    TempDir temp;
    const fs::path log = temp.path() / "consoles.log";
    NativePlatform platform = make_native_platform();
};

struct Start {
    const char* name;
    const char* program;  // the stand-in that records
    std::function<void(NativePlatform&, const fs::path& temp)> run;
};

void PrintTo(const Start& row, std::ostream* out) {
    *out << row.name;
}

class EveryConsoleProgram : public ConsoleFlags, public testing::WithParamInterface<Start> {};

TEST_P(EveryConsoleProgram, GetsAConsoleOfItsOwnWithoutAWindow) {
    GetParam().run(platform, temp.path());
    const std::vector<nlohmann::json> runs = records();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].at("program"), GetParam().program);
    EXPECT_TRUE(has_own_windowless_console(runs[0]));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EveryConsoleProgram,
    testing::Values(Start{"engine_launch", "powershell",
                          [](NativePlatform& platform, const fs::path& temp) {
                              (void)platform.launcher->launch_engine(
                                  {"\nexit 0\n", temp / "engine.exe", temp / "c.json",
                                   temp / "p.pid", temp / "engine.log"});
                          }},
                    Start{"clipboard_through_cmd", "clip",
                          [](NativePlatform& platform, const fs::path&) {
                              ASSERT_TRUE(platform.clipboard->copy_text("текст").ok());
                          }},
                    Start{"engine_stop", "taskkill",
                          [](NativePlatform& platform, const fs::path& temp) {
                              const DWORD pid = start_stand_in_engine(temp);
                              ASSERT_NE(pid, 0u);
                              const ProcessStartTime started =
                                  platform.process_control->start_time(pid).value();
                              EXPECT_TRUE(platform.process_control->terminate(pid, started));
                          }},
                    Start{"elevated_engine_stop", "powershell",
                          [](NativePlatform& platform, const fs::path& temp) {
                              const DWORD pid = start_stand_in_engine(temp);
                              ASSERT_NE(pid, 0u);
                              const ProcessStartTime started =
                                  platform.process_control->start_time(pid).value();
                              // The stand-in carries the script out: the system's taskkill, not
                              // ours.
                              set_environment("CORVANE_POWERSHELL_ANSWER", "");
                              EXPECT_TRUE(
                                  platform.process_control->terminate_elevated(pid, started));
                          }}),
    [](const testing::TestParamInfo<Start>& info) { return info.param.name; });

// The check above tells the flag apart: the same stand-in started without it fails the check.
TEST_F(ConsoleFlags, AProgramStartedWithoutTheFlagIsToldApart) {
    std::wstring command_line =
        L"\"" + (fs::path(CORVANE_STAND_INS) / "powershell.exe").wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &info));
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    const std::vector<nlohmann::json> runs = records();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_FALSE(has_own_windowless_console(runs[0]));
}

}  // namespace
}  // namespace corvane
