// Files of the configuration folder are their owner's alone from the moment they exist: checked
// by the mode they are created with (whatever the umask), and by another user's attempt to read.

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace corvane {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The widest umask leaves the mode we ask for; the tests show we never ask for more.
class OpenUmask : public testing::Test {
  protected:
    OpenUmask() : saved_(umask(0)) {}
    ~OpenUmask() override { umask(saved_); }

    TempDir temp;

  private:
    mode_t saved_;
};

TEST_F(OpenUmask, FoldersAreMadeOwnerOnlyWithTheirNewParents) {
    const fs::path dir = temp.path() / "data" / "com.halvorn.corvane" / "config";
    ASSERT_TRUE(create_private_directories(dir).ok());
    EXPECT_EQ(mode_of(temp.path() / "data"), 0700u);
    EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(OpenUmask, AWiderFolderOfAnOlderVersionIsNarrowedAndItsParentLeftAlone) {
    const fs::path dir = temp.path() / "app" / "config";
    fs::create_directories(dir);
    chmod(temp.path().c_str(), 0755);
    chmod((temp.path() / "app").c_str(), 0755);
    chmod(dir.c_str(), 0755);
    ASSERT_TRUE(create_private_directories(dir).ok());
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(temp.path() / "app"), 0755u);
}

TEST_F(OpenUmask, AFileWhereTheFolderShouldBeFailsWithTheSystemsText) {
    write_file(temp.path() / "blocker", "");
    const Result<void> made = create_private_directories(temp.path() / "blocker");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), std::make_error_code(std::errc::not_a_directory).message());
}

TEST_F(OpenUmask, EveryFileIsOwnerOnlyFromTheMomentItIsCreated) {
    // Watches the folder and looks at each new entry as soon as it is announced; the writer's
    // temporary file may be gone by then, so the writes repeat until some were seen.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, temp.path().c_str(), IN_CREATE), 0);
    std::atomic<bool> done{false};
    std::vector<mode_t> seen;
    std::thread watcher([&] {
        alignas(inotify_event) char buffer[4096];
        while (!done) {
            const ssize_t n = read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                struct stat info {};
                if (event->len > 0 && std::string_view(event->name).starts_with("singbox.json") &&
                    lstat((temp.path() / event->name).c_str(), &info) == 0)
                    seen.push_back(info.st_mode & 07777);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    });
    const std::string secret(1 << 20, 's');
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(write_private_file(temp.path() / "singbox.json", secret).ok());
    }
    done = true;
    write_file(temp.path() / "wake-the-watcher", "");
    watcher.join();
    close(watch);

    EXPECT_GT(seen.size(), 1u) << "no creation was caught in time";
    for (const mode_t mode : seen) {
        EXPECT_EQ(mode & 077, 0u) << std::oct << mode;
    }
    EXPECT_EQ(mode_of(temp.path() / "singbox.json"), 0600u);
    EXPECT_EQ(read_file(temp.path() / "singbox.json"), secret);
}

TEST_F(OpenUmask, RewritingAWiderFileNeverShowsTheNewContentsThroughIt) {
    // An older version left the file readable by all; someone opened it then.
    const fs::path file = temp.path() / "singbox.json";
    write_file(file, "old");
    chmod(file.c_str(), 0644);
    const int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    ASSERT_TRUE(write_private_file(file, "new secret").ok());
    char buffer[64] = {};
    const ssize_t n = pread(reader, buffer, sizeof buffer, 0);
    close(reader);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "old");
    EXPECT_EQ(read_file(file), "new secret");
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(OpenUmask, AFolderWhereTheFileShouldBeFailsAndLeavesNothingBehind) {
    write_file(temp.path() / "singbox.json" / "x", "");
    const Result<void> written = write_private_file(temp.path() / "singbox.json", "{}");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), std::make_error_code(std::errc::is_a_directory).message());
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

TEST(PrivateFiles, AnotherUserCanNeitherReadTheFileNorEnterTheFolder) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    TempDir temp;
    chmod(temp.path().c_str(), 0755);
    const fs::path dir = temp.path() / "config";
    ASSERT_TRUE(create_private_directories(dir).ok());
    ASSERT_TRUE(write_private_file(dir / "singbox.json", "{}").ok());
    // Even a file that the folder alone protects.
    chmod((dir / "singbox.json").c_str(), 0644);

    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        const bool opened = open((dir / "singbox.json").c_str(), O_RDONLY) >= 0;
        const bool listed = opendir(dir.c_str()) != nullptr;
        _exit(opened || listed ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvane
