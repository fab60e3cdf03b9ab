// The single-instance rule with real processes: launches racing each other, a lock that is not
// ours, a runtime folder that is not private. Each launch is instance_probe, which goes through
// the same claim and listener as the program.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_lock/instance_lock.h"
#include "test_support.h"

namespace corvane {
namespace {

using testing_support::eventually;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr const char* kName = "corvane-0123456789abcdef";

// One launch, its output in a file of its own.
class Probe {
  public:
    Probe(const fs::path& folder, const fs::path& output, bool login = false) : output_(output) {
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, STDOUT_FILENO);
            execl(CORVANE_INSTANCE_PROBE, CORVANE_INSTANCE_PROBE, folder.c_str(), kName,
                  login ? "login" : nullptr, nullptr);
            _exit(127);
        }
    }
    ~Probe() { end(); }

    std::string output() const { return read_file(output_); }
    // The exit code once it ended by itself, or nothing while it runs.
    std::optional<int> exited() {
        if (status_)
            return status_;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }
    void end() {
        if (!exited()) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            status_ = 0;
        }
    }

  private:
    fs::path output_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class SingleInstanceRule : public testing::Test {
  protected:
    SingleInstanceRule() {
        fs::create_directories(folder());
        fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::replace);
    }
    fs::path folder() const { return temp.path() / "runtime"; }
    TempDir temp;
};

TEST_F(SingleInstanceRule, LaunchesCloseTogetherGiveOneInstance) {
    for (const int apart_ms : {0, 50, 300}) {
        SCOPED_TRACE(std::to_string(apart_ms) + " ms apart");
        std::vector<std::unique_ptr<Probe>> launches;
        for (int i = 0; i < 3; ++i) {
            launches.push_back(
                std::make_unique<Probe>(folder(), temp.path() / ("out" + std::to_string(i))));
            std::this_thread::sleep_for(std::chrono::milliseconds(apart_ms));
        }
        // Two hand over and end; one runs and hears them both.
        ASSERT_TRUE(eventually([&] {
            int ended = 0;
            for (auto& launch : launches) ended += launch->exited() == 0 ? 1 : 0;
            return ended == 2;
        }));
        int running = 0;
        for (auto& launch : launches) {
            if (launch->exited()) {
                EXPECT_EQ(launch->output(), "handed over\n");
            } else {
                ++running;
            }
        }
        EXPECT_EQ(running, 1);
        for (auto& launch : launches) {
            if (!launch->exited()) {
                EXPECT_TRUE(eventually([&] {
                    return launch->output() == "running\nactivated\nactivated\n";
                })) << launch->output();
            }
        }
        // The instance's own socket is still there: nothing removed what it did not make.
        const std::string channel = read_instance_channel(folder(), kName);
        EXPECT_TRUE(fs::is_socket(channel)) << channel;
        launches.clear();
    }
}

TEST_F(SingleInstanceRule, ALoginStartWhileOneRunsEndsQuietlyWithoutAskingForTheWindow) {
    Probe first(folder(), temp.path() / "first");
    ASSERT_TRUE(eventually([&] { return first.output() == "running\n"; }));
    Probe login(folder(), temp.path() / "login", true);
    ASSERT_TRUE(eventually([&] { return login.exited().has_value(); }));
    EXPECT_EQ(login.exited(), 0);
    EXPECT_EQ(login.output(), "handed over\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(first.output(), "running\n");
}

TEST_F(SingleInstanceRule, WhatIsNotOursWhereTheLockGoesIsAClearErrorNeverASilentExit) {
    struct Case {
        const char* name;
        void (*plant)(const fs::path& lock);
    };
    const Case cases[] = {
        {"a link", [](const fs::path& lock) { fs::create_symlink("/dev/null", lock); }},
        {"a folder", [](const fs::path& lock) { fs::create_directory(lock); }},
        {"another user's file",
         [](const fs::path& lock) {
             write_file(lock, "");
             if (chown(lock.c_str(), 65534, 65534) != 0)
                 fs::remove(lock);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path lock = folder() / (std::string(kName) + ".lock");
        fs::remove_all(lock);
        c.plant(lock);
        if (!fs::exists(fs::symlink_status(lock)))
            continue;  // not root: no file of another user's can be made
        Probe launch(folder(), temp.path() / "out");
        ASSERT_TRUE(eventually([&] { return launch.exited().has_value(); }));
        EXPECT_EQ(launch.exited(), 1);
        EXPECT_EQ(
            launch.output().rfind("error: cannot take the instance lock: " + lock.string(), 0), 0u)
            << launch.output();
        fs::remove_all(lock);
    }
}

TEST(InstanceFolder, TheRuntimeFolderOnlyWhenItIsTheUsersAlone) {
    TempDir temp;
    const fs::path config = temp.path() / "config";
    const fs::path runtime = temp.path() / "runtime";
    struct Case {
        const char* name;
        fs::perms mode;
        bool others;  // owned by another user
        bool used;
    };
    const Case cases[] = {
        {"owner-only", fs::perms::owner_all, false, true},
        {"open to all", fs::perms::all, false, false},
        {"readable by the group", fs::perms::owner_all | fs::perms::group_read, false, false},
        {"another user's", fs::perms::owner_all, true, false},
    };
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string before = saved != nullptr ? saved : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(runtime);
        fs::create_directory(runtime);
        fs::permissions(runtime, c.mode, fs::perm_options::replace);
        if (c.others && (geteuid() != 0 || chown(runtime.c_str(), 65534, 65534) != 0))
            continue;
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        const Result<fs::path> folder = instance_folder(config);
        ASSERT_TRUE(folder.ok()) << folder.error();
        EXPECT_EQ(folder.value(), c.used ? runtime : config);
        if (!c.used) {
            EXPECT_EQ(fs::status(config).permissions() & fs::perms::mask, fs::perms::owner_all);
        }
    }
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(instance_folder(config).value(), config);
    if (saved != nullptr)
        setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
}

TEST(InstanceLock, IsHeldAcrossExecAndByNoOtherProcess) {
    TempDir temp;
    ASSERT_EQ(take_instance_lock(temp.path(), kName).value(), InstanceLock::Taken);
    ASSERT_EQ(take_instance_lock(temp.path(), kName).value(), InstanceLock::Taken);
    // A new image of this process (what a start again does) keeps it: the lock is asked for from
    // a shell that this process becomes, while a separate process finds it held.
    const std::string lock = (temp.path() / (std::string(kName) + ".lock")).string();
    const auto try_lock = [&](const std::string& command) { return std::system(command.c_str()); };
    EXPECT_NE(try_lock("flock -n '" + lock + "' true"), 0);
    const pid_t child = fork();
    if (child == 0) {
        keep_instance_lock_across_exec(true);
        // The inherited descriptor still holds it: flock on it again succeeds, a fresh open fails.
        execl("/bin/sh", "sh", "-c",
              "flock -n \"$CORVANE_INSTANCE_LOCK_FD\" true && ! flock -n \"$1\" true", "sh",
              lock.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace corvane
