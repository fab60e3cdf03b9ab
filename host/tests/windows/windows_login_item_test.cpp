// Starting at login on Windows, under Wine: the Run value written, read back and removed, for a
// program whose path holds spaces, Cyrillic and an apostrophe.

#include "windows_test_support.h"  // <windows.h> first

#include <gtest/gtest.h>
#include <shellapi.h>

#include <optional>

#include "base/utf8.h"
#include "core/desktop/page_commands.h"
#include "fake_platform.h"
#include "platform/login_item/login_item.h"
#include "startup_support.h"

namespace corvane {
namespace {

using nlohmann::json;
using namespace testing_support;

// Reads a text value under HKEY_CURRENT_USER in two calls: the first passes no buffer and learns
// only the size, the second fetches the text. A missing value, or one that is not REG_SZ, gives
// nullopt and not an empty string, so a test can tell the two apart.
std::optional<std::wstring> read_string(const wchar_t* key, const wchar_t* name) {
    DWORD bytes = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    // The registry counts bytes and std::wstring counts characters: 20 bytes make room for 10
    // characters of two bytes.
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    // The second call sets bytes to what it really copied, terminator included. Cutting to that
    // and dropping the nulls lets the result compare equal to a plain literal: L"ab" arrives as 6
    // bytes, so 3 characters, and one null is popped.
    value.resize(bytes / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return value;
}

// Accepts a value of any type and fetches no data, so it serves both for the Run value, which is
// text, and for the disabled mark, which is binary.
bool value_exists(const wchar_t* key, const wchar_t* name) {
    return RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS;
}

// The arguments a program started with this command line would see.
std::vector<std::wstring> split_command_line(const std::wstring& command_line) {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(command_line.c_str(), &count);
    std::vector<std::wstring> arguments(argv, argv + count);
    // The array and its strings are one allocation, so a single LocalFree ends both, and only
    // after the arguments have been copied out.
    LocalFree(argv);
    return arguments;
}

// The tests share the one Run value of the user and ctest runs them in parallel processes: each
// holds a named mutex while it runs.
class WindowsLoginItem : public testing::Test {
  protected:
    WindowsLoginItem() {
        // The lock comes before the first touch of the value. If a test process dies holding it,
        // the wait still returns with ownership, and the unregister that follows clears what that
        // process left behind.
        WaitForSingleObject(run_value_lock_, INFINITE);
        (void)login->unregister();
    }
    ~WindowsLoginItem() override {
        (void)login->unregister();
        // Released only once the value is gone: in the other order this cleanup could delete what
        // the next process had just written.
        ReleaseMutex(run_value_lock_);
        CloseHandle(run_value_lock_);
    }

  private:
    // The same name gives each process the same mutex. FALSE creates it unowned; the constructor's
    // wait is what takes it.
    HANDLE run_value_lock_ = CreateMutexW(nullptr, FALSE, L"corvane-tests-run-value");

  protected:
    std::unique_ptr<LoginItem> login = make_native_platform().login_item;
    const fs::path program =
        path_from_utf8("C:\\Program Files\\Мой Corvane\\O'Brien's build\\corvane.exe");
};

TEST_F(WindowsLoginItem, RunValueIsTheQuotedProgramFollowedByTheArgumentAndIsRemoved) {
    EXPECT_EQ(login->is_registered().value(), false);
    ASSERT_TRUE(login->register_program(program, {"--autostart"}).ok());

    const std::optional<std::wstring> command = read_string(kRunKey, kRunValueName);
    ASSERT_TRUE(command.has_value());
    // The quotes keep the path one argument; without them the command line would split at the
    // space after "Program".
    EXPECT_EQ(*command,
              L"\"C:\\Program Files\\Мой Corvane\\O'Brien's build\\corvane.exe\" "
              L"--autostart");
    EXPECT_EQ(split_command_line(*command),
              (std::vector<std::wstring>{program.wstring(), L"--autostart"}));
    EXPECT_EQ(login->is_registered().value(), true);

    ASSERT_TRUE(login->unregister().ok());
    EXPECT_FALSE(value_exists(kRunKey, kRunValueName));
    EXPECT_EQ(login->is_registered().value(), false);
    // Removing what is not there is no failure.
    EXPECT_TRUE(login->unregister().ok());
}

TEST_F(WindowsLoginItem, RegisteringAgainReplacesTheValueAndLiftsTheUsersDisabledMark) {
    ASSERT_TRUE(login->register_program("C:\\Old\\corvane.exe", {"--autostart"}).ok());
    // Task Manager's "Disable" leaves the Run value and marks it here.
    const BYTE disabled[12] = {3};
    // The mark lives under another key but carries the same value name as the Run value.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kStartupApprovedRunKey, kRunValueName, REG_BINARY,
                              disabled, sizeof(disabled)),
              ERROR_SUCCESS);
    // Registering must do two things here: replace the old path and delete the mark, since with
    // the mark left the program would stay disabled.
    ASSERT_TRUE(login->register_program(program, {"--autostart"}).ok());
    EXPECT_EQ(split_command_line(read_string(kRunKey, kRunValueName).value()).at(0),
              program.wstring());
    EXPECT_FALSE(value_exists(kStartupApprovedRunKey, kRunValueName));

    // Marked once more because registering has just removed the mark, so that unregistering has
    // one of its own to clear.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kStartupApprovedRunKey, kRunValueName, REG_BINARY,
                              disabled, sizeof(disabled)),
              ERROR_SUCCESS);
    ASSERT_TRUE(login->unregister().ok());
    EXPECT_FALSE(value_exists(kStartupApprovedRunKey, kRunValueName));
}

TEST_F(WindowsLoginItem, SeparatorsAreWrittenTheWindowsWay) {
    ASSERT_TRUE(login
                    ->register_program(path_from_utf8("C:/Program Files/Мой Corvane/corvane.exe"),
                                       {"--autostart"})
                    .ok());
    EXPECT_EQ(read_string(kRunKey, kRunValueName).value(),
              L"\"C:\\Program Files\\Мой Corvane\\corvane.exe\" --autostart");
}

TEST_F(WindowsLoginItem, ARelativeProgramPathIsRefusedAndNothingIsWritten) {
    const Result<void> relative = login->register_program("corvane.exe", {"--autostart"});
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error(), "Не удалось определить путь к программе для автозапуска.");
    // The fixture starts with no Run value, so its absence shows that the refusal came before any
    // write.
    EXPECT_FALSE(value_exists(kRunKey, kRunValueName));
}

TEST_F(WindowsLoginItem, TheCommandsDriveTheRunValue) {
    FakeEngineWorld world;
    AppState app_state;
    FakeClipboard clipboard;
    FakeUrlOpener opener;
    FakeSecretStore secrets;
    PreferencesFile preferences(world.config_dir() / "preferences.json");
    StartupContext startup{*login, program, {true}, preferences};
    CommandDispatcher commands(
        with_startup({world.connection, app_state, clipboard, opener, secrets, "x"}, startup));

    // A question is answered with a JSON boolean, a setting that succeeds with JSON null.
    EXPECT_EQ(commands.dispatch("get_autostart", json::object()).value(), json(false));
    EXPECT_EQ(commands.dispatch("set_autostart", {{"enabled", true}}).value(), json(nullptr));
    EXPECT_EQ(split_command_line(read_string(kRunKey, kRunValueName).value()),
              (std::vector<std::wstring>{program.wstring(), L"--autostart"}));
    EXPECT_EQ(commands.dispatch("get_autostart", json::object()).value(), json(true));
    // Removed by hand: the answer follows the system.
    ASSERT_EQ(RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValueName), ERROR_SUCCESS);
    EXPECT_EQ(commands.dispatch("get_autostart", json::object()).value(), json(false));
    // Switching off succeeds although the value is already gone.
    EXPECT_EQ(commands.dispatch("set_autostart", {{"enabled", false}}).value(), json(nullptr));

    EXPECT_EQ(commands.dispatch("set_minimize_on_start", {{"enabled", true}}).value(),
              json(nullptr));
    // A second PreferencesFile on the same path has to read the setting from disk, which shows
    // that the command stored it.
    EXPECT_TRUE(PreferencesFile(world.config_dir() / "preferences.json").minimize_on_start());
}

}  // namespace
}  // namespace corvane
