// The account key against real session buses: one where no Secret Service exists, one whose
// keyring refuses to store (none was created: the user cancelled "Choose password for new
// keyring"), and one with an unlocked keyring. Each run gets a fresh bus, home and data folder.

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_support.h"

namespace corvane {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr const char* kKey = "1234 5678 9012 3456";

// A session bus that activates nothing: no service folders are listed.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Runs the probe's steps in one session; `keyring` starts before them ("" for none).
constexpr const char* kSession = R"sh(
probe=$1; keyring=$2; shift 2
if [ -n "$keyring" ]; then
  sh -c "$keyring" >/dev/null 2>&1 &
  daemon=$!
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q true; do
    i=$((i + 1)); [ "$i" -gt 100 ] && break; sleep 0.1
  done
fi
for step; do
  eval "\"\$probe\" $step"; printf ' [%s]\n' "$?"
done
[ -n "$keyring" ] && kill "$daemon"
exit 0
)sh";

class KeyringFallback : public testing::Test {
  protected:
    KeyringFallback() {
        write_file(temp.path() / "bus.conf", kBusConfig);
        write_file(temp.path() / "session.sh", kSession);
        fs::create_directories(temp.path() / "home");
    }

    // Each step is the probe's arguments as shell words; the answer is one line per step:
    // what it printed, then its exit code in brackets.
    std::string session(const std::string& keyring, const std::vector<std::string>& steps) {
        if (std::system("command -v dbus-run-session >/dev/null") != 0)
            return "no dbus-run-session";
        std::string command = "cd '" + temp.path().string() +
                              "' && HOME=\"$PWD/home\" XDG_DATA_HOME=\"$PWD/data\" "
                              "dbus-run-session --config-file=bus.conf -- sh session.sh '" +
                              std::string(CORVANE_KEY_PROBE) + "' '" + keyring + "'";
        for (const std::string& step : steps) command += " '" + step + "'";
        command += " > answer 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return read_file(temp.path() / "answer");
    }

    fs::path config_dir() const { return temp.path() / "data/com.halvorn.corvane/config"; }

    TempDir temp;
};

TEST_F(KeyringFallback, WithoutASecretServiceTheKeyLivesInAnOwnerOnlyFile) {
    const std::string answers =
        session("", {"get", "set \"1234 5678 9012 3456\"", "get", "set \"\"", "get"});
    EXPECT_EQ(answers, " [0]\n [0]\n1234 5678 9012 3456 [0]\n [0]\n [0]\n");

    // Between the sign-in and the sign-out the file held it; the folder stays owner-only.
    EXPECT_FALSE(fs::exists(config_dir() / "account-key"));
    struct stat info {};
    ASSERT_EQ(stat(config_dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(KeyringFallback, TheFileIsOwnerOnlyWhileItHoldsTheKey) {
    EXPECT_EQ(session("", {"set \"1234 5678 9012 3456\""}), " [0]\n");
    EXPECT_EQ(read_file(config_dir() / "account-key"), kKey);
    struct stat info {};
    ASSERT_EQ(stat((config_dir() / "account-key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(KeyringFallback, AKeyringThatRefusesToStoreFallsBackToTheFile) {
    // No keyring exists and none can be created without a prompt: storing is refused with
    // "Object does not exist at path .../collection/login".
    const char* const refusing = "exec gnome-keyring-daemon --foreground --components=secrets";
    EXPECT_EQ(session(refusing, {"set \"1234 5678 9012 3456\""}), " [0]\n");
    EXPECT_EQ(read_file(config_dir() / "account-key"), kKey);
    EXPECT_EQ(session(refusing, {"get", "set \"\"", "get"}),
              "1234 5678 9012 3456 [0]\n [0]\n [0]\n");
    EXPECT_FALSE(fs::exists(config_dir() / "account-key"));
}

TEST_F(KeyringFallback, AnUnlockedKeyringHoldsTheKeyAndNoFileDoes) {
    const std::string answers = session(
        "printf throwaway | exec gnome-keyring-daemon --foreground --unlock --components=secrets",
        {"set \"1234 5678 9012 3456\"", "get"});
    EXPECT_EQ(answers, " [0]\n1234 5678 9012 3456 [0]\n");
    EXPECT_FALSE(fs::exists(config_dir() / "account-key"));
    EXPECT_TRUE(fs::exists(temp.path() / "data/keyrings")) << "the keyring was not used";
}

// No bus at all, as on a plain X session that started none: the owner-only file decides, and
// nothing says "Ключ недоступен".
TEST_F(KeyringFallback, WithoutAnySessionBusTheOwnerOnlyFileDecides) {
    struct Case {
        const char* name;
        // The environment the probe runs in: options and assignments for `env`.
        const char* environment;
    };
    const Case cases[] = {
        {"no bus, no display: autolaunch refused", "-u DISPLAY"},
        {"no bus, autolaunch cannot start dbus-launch", "DISPLAY=:97 PATH=/nonexistent"},
        {"a bus address nobody listens on", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(temp.path() / "data");
        const std::string probe = std::string(CORVANE_KEY_PROBE);
        const auto step = [&](const std::string& args) {
            const std::string command =
                "cd '" + temp.path().string() + "' && env -u DBUS_SESSION_BUS_ADDRESS " +
                c.environment + " HOME=\"$PWD/home\" XDG_DATA_HOME=\"$PWD/data\" '" + probe + "' " +
                args + " > answer 2>/dev/null; echo \" [$?]\" >> answer";
            EXPECT_EQ(std::system(command.c_str()), 0);
            return read_file(temp.path() / "answer");
        };
        EXPECT_EQ(step("get"), " [0]\n");
        EXPECT_EQ(step("set '1234 5678 9012 3456'"), " [0]\n");
        EXPECT_EQ(read_file(config_dir() / "account-key"), kKey);
        struct stat info {};
        ASSERT_EQ(stat((config_dir() / "account-key").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(step("get"), "1234 5678 9012 3456 [0]\n");
        EXPECT_EQ(step("set ''"), " [0]\n");
        EXPECT_FALSE(fs::exists(config_dir() / "account-key"));
    }
}

TEST_F(KeyringFallback, AKeyThatCanBeStoredNowhereGivesTheRussianTextWithTheSystems) {
    // The configuration folder can't be made: a file stands where it should be.
    write_file(temp.path() / "data" / "com.halvorn.corvane", "");
    const std::string answers = session("", {"set \"1234 5678 9012 3456\""});
    EXPECT_EQ(answers,
              "Не удалось сохранить ключ ни в защищённом хранилище, ни в папке настроек: The name "
              "org.freedesktop.secrets was not provided by any .service files; Not a directory "
              "[1]\n");
}

}  // namespace
}  // namespace corvane
