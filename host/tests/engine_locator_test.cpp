/*
 * Checks which path locate_engine returns for a given layout of folders on disk. The fixture gives
 * each test its own temporary tree, points the resource and executable folders into it, and moves
 * the process into a working folder there, because one candidate is a relative path. A test then
 * writes candidates or replaces a folder with an error, calls locate_engine, and compares the path
 * or error text.
 */
#include "core/engine/locator.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace corvane {
namespace {

using testing_support::FixedFolders;
using testing_support::TempDir;
using testing_support::write_file;

const EngineNames kNames{"sing-box-triple", "sing-box"};

// Restores the working folder, which probe 7 depends on.
class WorkingDirectory {
  public:
    explicit WorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~WorkingDirectory() { fs::current_path(previous_); }

  private:
    fs::path previous_;
};

class EngineLocator : public testing::Test {
  protected:
    EngineLocator() {
        // The two folders are just named here, not created, so a test starts with no candidate on
        // disk.
        folders.resources = temp.path() / "res";
        folders.executable = temp.path() / "exe";
    }

    static fs::path made(const fs::path& dir) {
        fs::create_directories(dir);
        return dir;
    }

    TempDir temp;
    FixedFolders folders;
    // Must stay declared after temp: its initialiser needs temp's path, and members are destroyed
    // in reverse order, so the process leaves this folder before temp goes.
    WorkingDirectory cwd{made(temp.path() / "cwd")};
};

TEST_F(EngineLocator, FirstProbeThatFindsAFileWins) {
    // Each row adds one more candidate; the earliest existing one must be chosen.
    const std::vector<fs::path> from_last_to_first = {
        "cwd/binaries/sing-box", "res/binaries/sing-box", "exe/sing-box",
        "exe/sing-box-triple",   "res/sing-box-triple",   "res/binaries/sing-box-triple"};
    for (const fs::path& relative : from_last_to_first) {
        // Files from earlier passes stay in place. In the third pass exe/sing-box has to win over
        // both res/binaries/sing-box and the one in the working folder.
        write_file(temp.path() / relative, "");
        const Result<fs::path> found = locate_engine(folders, kNames);
        ASSERT_TRUE(found.ok()) << relative;
        if (relative == "cwd/binaries/sing-box") {
            EXPECT_EQ(found.value(), fs::path("binaries/sing-box"));  // passed on relative
        } else {
            EXPECT_EQ(found.value(), temp.path() / relative);
        }
    }
}

TEST_F(EngineLocator, NothingFoundGivesTheReinstallText) {
    const Result<fs::path> found = locate_engine(folders, kNames);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), "sing-box не найден. Переустановите Corvane.");
}

TEST_F(EngineLocator, MissingExecutableFolderOnlySkipsItsProbes) {
    folders.executable = Error{"no exe"};
    write_file(temp.path() / "res/binaries/sing-box", "");
    const Result<fs::path> found = locate_engine(folders, kNames);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value(), temp.path() / "res/binaries/sing-box");
}

TEST_F(EngineLocator, MissingResourceFolderFailsWithItsTextOnceTheExecutableFolderHasNothing) {
    folders.resources = Error{"resource folder unknown"};
    // This file exists, yet the search ends with the folder's error before it reaches the working
    // folder.
    write_file(temp.path() / "cwd/binaries/sing-box", "");
    const Result<fs::path> found = locate_engine(folders, kNames);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), "resource folder unknown");

    write_file(temp.path() / "exe/sing-box", "");
    EXPECT_TRUE(locate_engine(folders, kNames).ok());
}

TEST_F(EngineLocator, FollowsLinksAndIgnoresTheKindOfEntry) {
    fs::create_directories(temp.path() / "res/binaries/sing-box");  // a folder still counts
    EXPECT_TRUE(locate_engine(folders, kNames).ok());

    fs::create_directories(temp.path() / "exe");
    std::error_code ec;
    // This name is probed before res/binaries/sing-box, so a link that counted as found would
    // change the result.
    fs::create_symlink(temp.path() / "nowhere", temp.path() / "exe/sing-box-triple", ec);
    if (ec)
        GTEST_SKIP() << "no symbolic links here: " << ec.message();
    const Result<fs::path> found = locate_engine(folders, kNames);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value(), temp.path() / "res/binaries/sing-box");  // dangling link skipped
}

}  // namespace
}  // namespace corvane
