// The programs the host starts for the desktop (the link opener, the clipboard tool), as real
// processes: stand-ins of ours first on the search path record what they were given.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "test_support.h"

namespace corvane {
namespace {

using testing_support::eventually;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Records its id and the descriptors it was started with (as `ls` sees them: those it inherited,
// and its own listing of the folder, the next free one), then behaves as `rest` says.
std::string recording_tool(const fs::path& record, const std::string& rest) {
    const std::string file = "'" + record.string() + "'";
    return "#!/bin/sh\necho $$ > " + file + ".pid\nls /proc/self/fd > " + file + ".tmp\nmv " +
           file + ".tmp " + file + "\n" + rest + "\n";
}

// 0 to 2, and 3 for the listing itself.
constexpr const char* kStandardStreamsOnly = "0\n1\n2\n3\n";

class DesktopTools : public testing::Test {
  protected:
    DesktopTools() {
        saved_path_ = std::getenv("PATH");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        saved_wayland_ = wayland != nullptr ? wayland : "";
        unsetenv("WAYLAND_DISPLAY");
        setenv("PATH", (bin().string() + ":" + saved_path_).c_str(), 1);
        fs::create_directories(bin());
    }
    ~DesktopTools() override {
        setenv("PATH", saved_path_.c_str(), 1);
        if (!saved_wayland_.empty())
            setenv("WAYLAND_DISPLAY", saved_wayland_.c_str(), 1);
        if (fs::exists(record().string() + ".pid"))
            kill(std::stoi(read_file(record().string() + ".pid")), SIGKILL);
    }
    fs::path bin() const { return temp.path() / "bin"; }
    fs::path record() const { return temp.path() / "record"; }
    void tool(const std::string& name, const std::string& rest) {
        write_file(bin() / name, recording_tool(record(), rest));
        fs::permissions(bin() / name, fs::perms::owner_all);
    }
    bool running(pid_t pid) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        return !stat.empty() && stat.substr(stat.rfind(')') + 2, 1) != "Z";
    }

    TempDir temp;
    NativePlatform platform = make_native_platform();

  private:
    std::string saved_path_;
    std::string saved_wayland_;
};

TEST_F(DesktopTools, TheOpenerIsNotWaitedForAndHoldsOnlyTheStandardStreams) {
    // Debian's xdg-open returns when the browser it started ends: the stand-in never does.
    tool("xdg-open", "exec sleep 60");
    const int inheritable = dup(STDIN_FILENO);  // as the web engine holds many
    ASSERT_TRUE(platform.url_opener->open_url("https://t.me/example").ok());
    close(inheritable);
    // open_url came back while the opener still runs.
    ASSERT_TRUE(eventually([&] { return fs::exists(record()); }));
    const pid_t opener = std::stoi(read_file(record().string() + ".pid"));
    EXPECT_TRUE(running(opener));
    EXPECT_EQ(read_file(record()), kStandardStreamsOnly);
    // It is no child of ours: however long it runs, it never becomes a zombie of the host's,
    // nor keeps one of its descriptors.
    const std::string status = read_file("/proc/" + std::to_string(opener) + "/status");
    const std::size_t ppid = status.find("PPid:\t");
    ASSERT_NE(ppid, std::string::npos);
    EXPECT_NE(std::stoi(status.substr(ppid + 6)), getpid());
    kill(opener, SIGKILL);
}

// What xdg-open says by its exit when it gives up at once: no handler for the address (3), or a
// handler that failed (4). A quick success is no failure.
TEST_F(DesktopTools, AnOpenerThatFailsAtOnceIsReported) {
    struct Case {
        const char* name;
        const char* rest;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"opened", "exit 0", std::nullopt},
        {"no handler", "echo \"xdg-open: no method available\" >&2; exit 3",
         "xdg-open failed with exit status 3"},
        {"the handler failed", "exit 4", "xdg-open failed with exit status 4"},
        {"killed", "kill -KILL $$", "xdg-open failed with exit status 137"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record());
        tool("xdg-open", c.rest);
        const Result<void> opened = platform.url_opener->open_url("file:///nowhere/");
        EXPECT_EQ(opened.ok() ? std::nullopt : std::optional<std::string>(opened.error()), c.error);
        EXPECT_TRUE(fs::exists(record()));
    }
}

TEST_F(DesktopTools, AnOpenerThatCannotStartIsReported) {
    setenv("PATH", bin().c_str(), 1);
    const Result<void> opened = platform.url_opener->open_url("https://t.me/example");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "xdg-open: No such file or directory");
}

TEST_F(DesktopTools, TheClipboardToolsEndDecidesAndItHoldsOnlyTheStandardStreams) {
    struct Case {
        const char* name;
        const char* rest;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"takes the text", "cat > /dev/null; exit 0", std::nullopt},
        {"no display", "cat > /dev/null; echo Error: cannot open display >&2; exit 1",
         "xclip failed with exit status 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record());
        tool("xclip", c.rest);
        const int inheritable = dup(STDIN_FILENO);
        const Result<void> copied = platform.clipboard->copy_text("1234 5678 9012 3456");
        close(inheritable);
        EXPECT_EQ(copied.ok() ? std::nullopt : std::optional<std::string>(copied.error()), c.error);
        EXPECT_EQ(read_file(record()), kStandardStreamsOnly);
    }
}

}  // namespace
}  // namespace corvane
