// The start-up options: the argument the program reads, the preferences file read before the
// window shows, the first appearance of the window, and the commands the page calls for them.

#include <gtest/gtest.h>

#include "core/desktop/launch_options.h"
#include "core/desktop/page_commands.h"
#include "core/desktop/preferences_file.h"
#include "core/desktop/start_window.h"
#include "fake_platform.h"
#include "startup_support.h"

namespace corvane {
namespace {

using nlohmann::json;
using namespace testing_support;

// The match is on a whole argument, case included, at any position after argv[0]: "x" may follow
// it and "--other" may come before it, while "--autostart=1" and "-autostart" count for nothing.
TEST(LaunchOptions, OnlyTheExactAutostartArgumentCounts) {
    struct Case {
        std::vector<const char*> argv;
        bool autostart;
    };
    const std::vector<Case> cases = {
        {{"corvane"}, false},
        {{"corvane", "--autostart"}, true},
        {{"corvane", "--other", "--autostart", "x"}, true},
        {{"corvane", "--Autostart"}, false},
        {{"corvane", "--autostart=1"}, false},
        {{"corvane", "autostart"}, false},
        {{"corvane", "-autostart"}, false},
        {{"corvane", ""}, false},
        // The program's own name is never an argument, whatever it is.
        {{"--autostart"}, false},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = c.argv;
        // main's argv ends in a null pointer that argc does not count, so the copy gets one and
        // the count passed below still comes from c.argv.
        argv.push_back(nullptr);
        EXPECT_EQ(read_launch_options(static_cast<int>(c.argv.size()), argv.data()).autostart,
                  c.autostart)
            << (c.argv.size() > 1 ? c.argv[1] : c.argv[0]);
    }
    // With a count of zero there is no program name to skip, so the reader must not touch argv at
    // all.
    EXPECT_FALSE(read_launch_options(0, nullptr).autostart);
}

// The first argument asks for a quiet start, the second says whether a tray exists. Without a tray
// the quiet start falls back to Minimized, and without the request the tray makes no difference.
TEST(StartWindow, HiddenInTheTrayOnlyWhenAskedAndATrayExists) {
    EXPECT_EQ(start_window(false, true), StartWindow::Shown);
    EXPECT_EQ(start_window(false, false), StartWindow::Shown);
    EXPECT_EQ(start_window(true, true), StartWindow::HiddenInTray);
    EXPECT_EQ(start_window(true, false), StartWindow::Minimized);
}

// Members are built in declaration order: file needs temp, and preferences needs file, so the
// three can't be reordered.
class Preferences : public testing::Test {
  protected:
    TempDir temp;
    const fs::path file = temp.path() / "com.halvorn.corvane" / "config" / "preferences.json";
    PreferencesFile preferences{file};
};

TEST_F(Preferences, StoredInAnOwnerOnlyFileInAFolderMadeOnDemand) {
    // Nothing has been stored yet, and a missing file reads as false rather than as an error.
    EXPECT_FALSE(preferences.minimize_on_start());
    ASSERT_TRUE(preferences.set_minimize_on_start(true).ok());
    EXPECT_TRUE(preferences.minimize_on_start());
    EXPECT_EQ(json::parse(read_file(file)), json({{"minimizeOnStart", true}}));
#ifndef _WIN32
    // Masking with perms::all drops the set-id and sticky bits, so exactly 0600 is compared.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
    ASSERT_TRUE(preferences.set_minimize_on_start(false).ok());
    EXPECT_FALSE(preferences.minimize_on_start());
    // A later start reads what an earlier one stored.
    EXPECT_FALSE(PreferencesFile(file).minimize_on_start());
    // Storing true and reading it through a new object shows that the value comes from disk. The
    // false check above would also pass if nothing had been stored.
    ASSERT_TRUE(preferences.set_minimize_on_start(true).ok());
    EXPECT_TRUE(PreferencesFile(file).minimize_on_start());
    // Three saves have run by now, and none may leave a ".new" sibling next to the preferences
    // file.
    EXPECT_FALSE(fs::exists(fs::path(file.string() + ".new")));
}

// Covers empty, truncated, non-object, wrongly typed and non-UTF-8 content. Each pass ends with
// true stored through the same object, so from the second pass on, reading false also proves that
// the file is read again and no remembered value is returned.
TEST_F(Preferences, ADamagedFileMeansTheUsualStartAndIsReplacedAtTheNextSave) {
    for (const char* damaged : {"", "{", "[true]", "null", R"({"minimizeOnStart": "yes"})",
                                R"({"minimizeOnStart": 1})", "\xff\xfe"}) {
        write_file(file, damaged);
        EXPECT_FALSE(preferences.minimize_on_start()) << damaged;
        ASSERT_TRUE(preferences.set_minimize_on_start(true).ok()) << damaged;
        EXPECT_TRUE(preferences.minimize_on_start()) << damaged;
    }
}

// A save changes its own key inside the stored object: "later" survives with its nested value
// while minimizeOnStart goes from false to true.
TEST_F(Preferences, OtherStoredFieldsAreKept) {
    write_file(file, R"({"later": {"x": 1}, "minimizeOnStart": false})");
    ASSERT_TRUE(preferences.set_minimize_on_start(true).ok());
    EXPECT_EQ(json::parse(read_file(file)),
              json({{"later", {{"x", 1}}}, {"minimizeOnStart", true}}));
}

TEST_F(Preferences, AFolderThatCannotBeMadeIsReportedAndNothingIsStored) {
    // A regular file takes the place of a parent folder, so the config folder can't be created
    // beneath it.
    write_file(temp.path() / "com.halvorn.corvane", "a file where the folder should be");
    const Result<void> stored = preferences.set_minimize_on_start(true);
    ASSERT_FALSE(stored.ok());
    EXPECT_FALSE(stored.error().empty());
    // After a failed save the same object must still answer false, not the value it was asked to
    // store.
    EXPECT_FALSE(preferences.minimize_on_start());
}

// Keeps the registration in memory. While failure is set, each method returns that text before it
// reads or changes registered.
struct FakeLoginItem : LoginItem {
    std::optional<std::pair<fs::path, std::vector<std::string>>> registered;
    std::optional<std::string> failure;
    Result<void> register_program(const fs::path& executable,
                                  const std::vector<std::string>& arguments) override {
        if (failure)
            return fail(*failure);
        registered = {executable, arguments};
        return {};
    }
    Result<void> unregister() override {
        if (failure)
            return fail(*failure);
        // Resetting an empty optional does nothing, so removing an absent registration succeeds.
        registered.reset();
        return {};
    }
    Result<bool> is_registered() override {
        if (failure)
            return fail(*failure);
        return registered.has_value();
    }
};

// The dispatcher's context holds a pointer to startup, so startup is declared before it and
// destroyed after it. Tests change login and startup between calls, and the next command sees the
// change.
class StartupCommands : public testing::Test, protected FakeEngineWorld {
  protected:
    Result<json> call(std::string_view command, const json& args = json::object()) {
        return dispatcher.dispatch(command, args);
    }

    AppState app_state;
    FakeClipboard clipboard;
    FakeUrlOpener opener;
    FakeSecretStore secrets;
    FakeLoginItem login;
    PreferencesFile preferences{config_dir() / "preferences.json"};
    // The space and the Cyrillic letters check that the path reaches the login item unaltered.
    const fs::path executable = temp.path() / "Мой софт" / "corvane";
    StartupContext startup{login, executable, {true}, preferences};
    CommandDispatcher dispatcher{with_startup(
        {connection, app_state, clipboard, opener, secrets, "https://t.me/x"}, startup)};
};

TEST_F(StartupCommands, AutostartRegistersThisProgramWithTheArgumentAndRemovesIt) {
    EXPECT_EQ(call("get_autostart").value(), json(false));
    EXPECT_EQ(call("set_autostart", {{"enabled", true}}).value(), json(nullptr));
    ASSERT_TRUE(login.registered.has_value());
    EXPECT_EQ(login.registered->first, executable);
    // This is the same exact string that read_launch_options accepts, so a registered start is
    // recognised as an autostart.
    EXPECT_EQ(login.registered->second, std::vector<std::string>{"--autostart"});
    EXPECT_EQ(call("get_autostart").value(), json(true));
    EXPECT_EQ(call("set_autostart", {{"enabled", false}}).value(), json(nullptr));
    EXPECT_EQ(call("get_autostart").value(), json(false));
    // Removing what is not there is no failure.
    EXPECT_EQ(call("set_autostart", {{"enabled", false}}).value(), json(nullptr));
}

TEST_F(StartupCommands, LaunchOptionsSayHowThisProcessStarted) {
    EXPECT_EQ(call("get_launch_options").value(), json({{"autostart", true}}));
    // Changed after the dispatcher was built: the command must read the options at each call, not
    // keep a copy. The null arguments below are accepted because this command needs none.
    startup.launch.autostart = false;
    EXPECT_EQ(call("get_launch_options", json(nullptr)).value(), json({{"autostart", false}}));
}

TEST_F(StartupCommands, MinimizeOnStartIsStoredForTheNextStart) {
    EXPECT_EQ(call("set_minimize_on_start", {{"enabled", true}}).value(), json(nullptr));
    EXPECT_TRUE(PreferencesFile(config_dir() / "preferences.json").minimize_on_start());
    EXPECT_EQ(call("set_minimize_on_start", {{"enabled", false}}).value(), json(nullptr));
    EXPECT_FALSE(PreferencesFile(config_dir() / "preferences.json").minimize_on_start());
}

TEST_F(StartupCommands, BadArgumentsAreRefusedAndChangeNothing) {
    // Nothing is coerced: a key in another case, the string "true", the number 1 and null are all
    // refused, as are arguments that are no object.
    for (const json& args : {json::object(), json({{"Enabled", true}}), json({{"enabled", "true"}}),
                             json({{"enabled", 1}}), json({{"enabled", nullptr}}), json(nullptr)}) {
        for (const char* command : {"set_autostart", "set_minimize_on_start"}) {
            const Result<json> answer = call(command, args);
            ASSERT_FALSE(answer.ok()) << command << " " << args;
            EXPECT_NE(answer.error().find(command), std::string::npos) << answer.error();
            EXPECT_NE(answer.error().find("enabled"), std::string::npos) << answer.error();
        }
    }
    // Checked after all twelve calls, so a single refused call that still registered the program
    // or wrote the file would show here.
    EXPECT_FALSE(login.registered.has_value());
    EXPECT_FALSE(fs::exists(config_dir() / "preferences.json"));
}

TEST_F(StartupCommands, SystemFailuresRejectWithTheirTextUnchanged) {
    // The three calls below go through register_program, unregister and is_registered in turn. The
    // text must come back exactly, without the command name that argument errors carry.
    login.failure = "Access is denied.";
    EXPECT_EQ(call("set_autostart", {{"enabled", true}}).error(), "Access is denied.");
    EXPECT_EQ(call("set_autostart", {{"enabled", false}}).error(), "Access is denied.");
    EXPECT_EQ(call("get_autostart").error(), "Access is denied.");
}

TEST(StartupCommandsAbsent, WithoutTheStartUpContextTheNamesAreUnknown) {
    FakeEngineWorld world;
    AppState app_state;
    FakeClipboard clipboard;
    FakeUrlOpener opener;
    FakeSecretStore secrets;
    // The context is passed without with_startup. The arguments used below are well formed, so the
    // refusal can only concern the command's name.
    CommandDispatcher dispatcher{{world.connection, app_state, clipboard, opener, secrets, "x"}};
    for (const char* command :
         {"set_autostart", "get_autostart", "get_launch_options", "set_minimize_on_start"}) {
        EXPECT_EQ(dispatcher.dispatch(command, {{"enabled", true}}).error(),
                  std::string("unknown command ") + command);
    }
}

}  // namespace
}  // namespace corvane
