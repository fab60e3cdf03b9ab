// Starting at login on Linux: the autostart entry's contents, its removal, what counts as
// registered, and its Exec line read back by GLib's own desktop-entry launcher as a session would.

#include "platform/login_item/login_item.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/utf8.h"
#include "core/desktop/page_commands.h"
#include "fake_platform.h"
#include "startup_support.h"

namespace corvane {
namespace {

using nlohmann::json;
using namespace testing_support;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void set(const std::optional<std::string>& value) {
        if (value)
            setenv(name_, value->c_str(), 1);
        else
            unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

class XdgAutostart : public testing::Test {
  protected:
    TempDir temp;
    ScopedEnv config_home{"XDG_CONFIG_HOME", (temp.path() / "config").string()};
    const fs::path entry = temp.path() / "config/autostart/com.halvorn.corvane.desktop";
    std::unique_ptr<LoginItem> login = make_native_platform().login_item;
};

TEST_F(XdgAutostart, EntryIsWrittenWithTheProgramAndItsArgumentAndRemoved) {
    EXPECT_EQ(login->is_registered().value(), false);
    ASSERT_TRUE(login->register_program("/opt/corvane/bin/corvane", {"--autostart"}).ok());
    EXPECT_EQ(read_file(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Corvane\n"
              "Comment=Corvane (By Halvorn)\n"
              "Exec=/opt/corvane/bin/corvane --autostart\n"
              "Icon=corvane\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(login->is_registered().value(), true);

    // Registering again replaces the entry (a moved program gets the new path).
    ASSERT_TRUE(login->register_program("/usr/bin/corvane", {"--autostart"}).ok());
    EXPECT_NE(read_file(entry).find("\nExec=/usr/bin/corvane --autostart\n"), std::string::npos);
    // Written beside and renamed over: nothing else is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()),
              1);
}

TEST_F(XdgAutostart, RemovingLeavesNoEntryAndRemovingNothingIsNoFailure) {
    ASSERT_TRUE(login->register_program("/usr/bin/corvane", {"--autostart"}).ok());
    ASSERT_TRUE(login->unregister().ok());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(login->is_registered().value(), false);
    EXPECT_TRUE(login->unregister().ok());
    fs::remove_all(temp.path() / "config");
    EXPECT_TRUE(login->unregister().ok());
    EXPECT_EQ(login->is_registered().value(), false);
}

TEST_F(XdgAutostart, AnEntryTheUserSwitchedOffIsNoRegistrationUntilRegisteredAgain) {
    for (const char* off :
         {"Hidden=true", "X-GNOME-Autostart-enabled=false", "X-GNOME-Autostart-enabled = false"}) {
        ASSERT_TRUE(login->register_program("/usr/bin/corvane", {"--autostart"}).ok());
        std::string contents = read_file(entry);
        contents.replace(contents.find("X-GNOME-Autostart-enabled=true"),
                         std::string("X-GNOME-Autostart-enabled=true").size(), off);
        write_file(entry, contents);
        EXPECT_EQ(login->is_registered().value(), false) << off;
    }
    // The same keys in another group say nothing about the entry.
    write_file(entry, "[Desktop Entry]\nExec=/usr/bin/corvane\n[Desktop Action x]\nHidden=true\n");
    EXPECT_EQ(login->is_registered().value(), true);
    ASSERT_TRUE(login->register_program("/usr/bin/corvane", {"--autostart"}).ok());
    EXPECT_EQ(login->is_registered().value(), true);
}

TEST_F(XdgAutostart, FoldersFollowTheBaseDirectoryRules) {
    // A relative XDG_CONFIG_HOME is invalid and ignored in favour of ~/.config.
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    ScopedEnv home("HOME", (temp.path() / "home").string());
    ASSERT_TRUE(login->register_program("/usr/bin/corvane", {"--autostart"}).ok());
    EXPECT_TRUE(fs::exists(temp.path() / "home/.config/autostart/com.halvorn.corvane.desktop"));
    ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(login->is_registered().value(), true);
}

TEST_F(XdgAutostart, FailuresAreReportedAndLeaveNothingBehind) {
    const Result<void> relative = login->register_program("corvane", {"--autostart"});
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error(), "Не удалось определить путь к программе для автозапуска.");

    const Result<void> not_utf8 = login->register_program("/opt/\xff/corvane", {"--autostart"});
    ASSERT_FALSE(not_utf8.ok());
    EXPECT_FALSE(fs::exists(entry));

    // The autostart folder's place is taken by a file.
    write_file(temp.path() / "config/autostart", "");
    const Result<void> blocked = login->register_program("/usr/bin/corvane", {"--autostart"});
    ASSERT_FALSE(blocked.ok());
    EXPECT_FALSE(blocked.error().empty());
    EXPECT_EQ(login->is_registered().value(), false);
}

TEST(DesktopEntryExec, ArgumentsAreQuotedWhereTheRulesReserveACharacter) {
    struct Case {
        std::string program;
        std::string exec;  // as it stands in the file
    };
    const std::vector<Case> cases = {
        {"/usr/bin/corvane", "/usr/bin/corvane --autostart"},
        {"/home/Юля/Corvane/corvane", "/home/Юля/Corvane/corvane --autostart"},
        {"/opt/My Apps/corvane", R"("/opt/My Apps/corvane" --autostart)"},
        {"/home/o'brien/corvane", R"("/home/o'brien/corvane" --autostart)"},
        // Inside quotes " ` $ \ take a backslash; the string escapes then double every backslash.
        {"/tmp/$HOME/`x`/\"q\"", R"("/tmp/\\$HOME/\\`x\\`/\\"q\\"" --autostart)"},
        {"/tmp/back\\slash", R"("/tmp/back\\\\slash" --autostart)"},
        {"/opt/100%/corvane", "/opt/100%%/corvane --autostart"},
        {"/opt/a b%c/corvane", R"("/opt/a b%%c/corvane" --autostart)"},
        {"/tmp/line\nbreak\ttab", R"("/tmp/line\nbreak\ttab" --autostart)"},
        {"/tmp/(x);y|z&<>~*?#", R"("/tmp/(x);y|z&<>~*?#" --autostart)"},
    };
    for (const Case& c : cases) {
        const Result<std::string> exec = desktop_entry_exec(c.program, {"--autostart"});
        ASSERT_TRUE(exec.ok()) << c.program;
        EXPECT_EQ(exec.value(), c.exec) << c.program;
    }
    EXPECT_EQ(desktop_entry_exec("/a", {"", "x y"}).value(), R"(/a "" "x y")");
}

// A session starts autostart entries with GLib's desktop-entry launcher (or one that reads Exec
// by the same rules): `gio launch` uses that launcher. The program here is a script at a path
// full of reserved characters that records the arguments it was started with. (Not '%': GLib
// looks for the program before it turns "%%" into "%", so it finds no program under such a path
// whichever way the entry writes it.)
TEST_F(XdgAutostart, GLibStartsTheEntryWithTheProgramPathAndArgumentUnchanged) {
    if (std::system("command -v gio >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
    const fs::path folder =
        temp.path() / "Мои программы" / "o'brien \"q\" $HOME `x` back\\slash\ttab (1);&|<>~*?#";
    const fs::path program = folder / "corvane";
    const fs::path log = temp.path() / "started.txt";
    write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + log.string() +
                            ".tmp'\nmv '" + log.string() + ".tmp' '" + log.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    ASSERT_TRUE(login->register_program(program, {"--autostart"}).ok());

    const std::string command = "gio launch '" + entry.string() + "' </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(log); }));
    EXPECT_EQ(read_file(log), program.string() + "\n--autostart\n");
}

TEST_F(XdgAutostart, TheCommandsDriveTheEntry) {
    FakeEngineWorld world;
    AppState app_state;
    FakeClipboard clipboard;
    FakeUrlOpener opener;
    FakeSecretStore secrets;
    PreferencesFile preferences(world.config_dir() / "preferences.json");
    StartupContext startup{*login, "/opt/Corvane App/corvane", {false}, preferences};
    CommandDispatcher commands(
        with_startup({world.connection, app_state, clipboard, opener, secrets, "x"}, startup));

    EXPECT_EQ(commands.dispatch("get_autostart", json::object()).value(), json(false));
    EXPECT_EQ(commands.dispatch("set_autostart", {{"enabled", true}}).value(), json(nullptr));
    EXPECT_NE(read_file(entry).find("\nExec=\"/opt/Corvane App/corvane\" --autostart\n"),
              std::string::npos);
    EXPECT_EQ(commands.dispatch("get_autostart", json::object()).value(), json(true));
    // Removed by hand, as a user may: the answer follows the system, not what was asked last.
    fs::remove(entry);
    EXPECT_EQ(commands.dispatch("get_autostart", json::object()).value(), json(false));
    EXPECT_EQ(commands.dispatch("set_autostart", {{"enabled", true}}).value(), json(nullptr));
    EXPECT_EQ(commands.dispatch("set_autostart", {{"enabled", false}}).value(), json(nullptr));
    EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
}  // namespace corvane
