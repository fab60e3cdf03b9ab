// The controller with the real Linux layer: real scripts, the stand-in engine as a real process.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/controller.h"
#include "test_support.h"

namespace corvane {
namespace {

using testing_support::eventually;
using testing_support::FixedFolders;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr const char* kEngineName = "sing-box-x86_64-unknown-linux-gnu";

// The first line lets the kernel run the file through sh. The owner's rights are added afterwards,
// because without the execute bit it could not be started as a program.
void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

class LinuxEngine : public testing::Test {
  protected:
    LinuxEngine() {
        // Quotes of every kind and shell syntax in the paths: they must reach the engine as data.
        const fs::path odd = temp.path() / "it's ‘q’ \"dq\" $HOME `x` ;";
        folders.roaming = odd / "data";
        folders.resources = odd / "res";
        folders.executable = odd / "exe";
        engine_path = odd / "res" / "binaries" / kEngineName;
        // The folder has to exist before the copy, since copy_file creates no parents.
        fs::create_directories(engine_path.parent_path());
        fs::copy_file(CORVANE_STAND_IN_ENGINE, engine_path);
        // Set in this process so that the engines it starts can inherit it. The engine's arguments
        // are later read back from this file.
        setenv("CORVANE_STAND_IN_LOG", (temp.path() / "engine.log").c_str(), 1);
    }
    // Runs before the members are destroyed, so the platform and the folders still exist. If the
    // test dropped its controller or never used one, manager() builds one here just for the stop.
    // The answer is ignored because there may be nothing to end.
    ~LinuxEngine() override {
        // Nothing a test started may outlive it.
        (void)manager().stop();
        unsetenv("CORVANE_STAND_IN_LOG");
    }

    // Swaps the whole platform, then drops the controller so that the next manager() call builds
    // one from the new parts. Call it before the start that should go through the program.
    void use_elevation_program(const std::string& body) {
        const fs::path program = temp.path() / "fake-pkexec";
        write_script(program, body);
        platform = make_native_platform({false, program.string()});
        manager_.reset();
    }

    EngineController& manager() {
        if (!manager_) {
            manager_.emplace(EngineEnvironment{folders, *platform.launcher,
                                               *platform.process_control, platform.engine_names});
        }
        return *manager_;
    }

    fs::path config_dir() const {
        return folders.roaming.value() / "com.halvorn.corvane" / "config";
    }

    // stoul stops at the first character that is no digit, so "12ab" would read as 12, and it
    // throws if there is no leading number. A test that cares about the exact text must check the
    // file itself.
    std::uint32_t recorded_pid() const {
        return static_cast<std::uint32_t>(std::stoul(read_file(config_dir() / "singbox.pid")));
    }

    // A process counts as alive as long as the platform can give its start time.
    bool alive(std::uint32_t pid) { return platform.process_control->start_time(pid).has_value(); }

    // Every live process started from this test's engine, recorded or not. Other processes come
    // and go during the walk: one whose files can no longer be read is no engine, and a listing
    // that fails is taken again.
    int engines_running() {
        for (;;) {
            int count = 0;
            std::error_code ec;
            fs::directory_iterator entry("/proc", ec);
            for (; !ec && entry != fs::directory_iterator(); entry.increment(ec)) {
                const std::string name = entry->path().filename().string();
                std::uint32_t pid = 0;
                const auto [end, error] =
                    std::from_chars(name.data(), name.data() + name.size(), pid);
                if (name.empty() || error != std::errc() || end != name.data() + name.size())
                    continue;
                const std::string cmdline = read_file(entry->path() / "cmdline");
                if (cmdline.substr(0, cmdline.find('\0')) == engine_path.string() && alive(pid))
                    ++count;
            }
            if (!ec)
                return count;
        }
    }

    TempDir temp;
    FixedFolders folders;
    fs::path engine_path;
    NativePlatform platform = make_native_platform();
    std::optional<EngineController> manager_;
};

TEST_F(LinuxEngine, StartLaunchesTheEngineAndStopEndsIt) {
    const Result<std::string> started = manager().start(R"({"outbounds":[]})");
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started.value(), "Connected");

    const std::string pid_text = read_file(config_dir() / "singbox.pid");
    // Checked on the raw text, because recorded_pid() would accept trailing characters.
    EXPECT_EQ(pid_text.find_first_not_of("0123456789"), std::string::npos) << pid_text;
    const std::uint32_t pid = recorded_pid();
    EXPECT_TRUE(alive(pid));
    // A process whose session id equals its own id leads that session, so the engine is detached
    // from the session of the host.
    EXPECT_EQ(getsid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid)) << "own session";
    EXPECT_TRUE(manager().is_running());

    // The engine writes this log itself, possibly after start() has returned, hence the wait.
    ASSERT_TRUE(eventually([&] { return fs::exists(temp.path() / "engine.log"); }));
    const auto args = nlohmann::json::parse(read_file(temp.path() / "engine.log"));
    // Comparing the whole list proves that the configuration path arrived as one argument, with
    // its quotes, spaces and backticks unchanged.
    EXPECT_EQ(args, nlohmann::json({"run", "-c", (config_dir() / "singbox.json").string()}));
    EXPECT_EQ(fs::status(config_dir() / "singbox.json").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_EQ(manager().stop().value(), "Disconnected");
    // Checked without waiting: stop() may answer only once the process is gone.
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(manager().is_running());
}

TEST_F(LinuxEngine, SecondStartReplacesTheFirstEngine) {
    ASSERT_TRUE(manager().start("{}").ok());
    const std::uint32_t first = recorded_pid();
    // No stop in between: by the time the second start answers, the first engine must already have
    // ended.
    ASSERT_TRUE(manager().start("{}").ok());
    const std::uint32_t second = recorded_pid();
    EXPECT_NE(first, second);
    EXPECT_FALSE(alive(first));
    EXPECT_TRUE(alive(second));
}

TEST_F(LinuxEngine, EngineThatDiesByItselfIsReportedGone) {
    ASSERT_TRUE(manager().start("{}").ok());
    const std::uint32_t pid = recorded_pid();
    // The signal goes past the controller, which has to notice the loss by looking at the process.
    kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(eventually([&] { return !alive(pid); }));
    EXPECT_FALSE(manager().is_running());
    // Stopping an engine that is already gone counts as success.
    EXPECT_EQ(manager().stop().value(), "Disconnected");
}

TEST_F(LinuxEngine, EngineThatIgnoresTheEndRequestIsKilledAfterTheGracePeriod) {
    ASSERT_TRUE(manager().start(R"({"ignore_terminate":true})").ok());
    const std::uint32_t pid = recorded_pid();
    EXPECT_EQ(manager().stop().value(), "Disconnected");
    EXPECT_FALSE(alive(pid));
}

TEST_F(LinuxEngine, TheEnginesOutputGoesToTheUsersOwnLog) {
    ASSERT_TRUE(manager().start("{}").ok());
    const fs::path log = config_dir() / "engine.log";
    ASSERT_TRUE(eventually([&] { return read_file(log).find("started") != std::string::npos; }));
    struct stat info {};
    ASSERT_EQ(stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, getuid());
    // The mask drops the file type bits: a regular file with mode 0100600 gives 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The id file is the user's alone from its first byte, whatever the umask the launch inherits,
// and it goes with the engine however that ends: a stop, or an end of its own.
TEST_F(LinuxEngine, TheIdFileIsOwnerOnlyAndGoesWithTheEngine) {
    const fs::path pid_file = config_dir() / "singbox.pid";
    const mode_t saved = umask(0);
    const Result<std::string> started = manager().start("{}");
    umask(saved);
    ASSERT_TRUE(started.ok()) << started.error();
    struct stat info {};
    ASSERT_EQ(lstat(pid_file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, getuid());
    ASSERT_TRUE(manager().stop().ok());
    EXPECT_FALSE(fs::exists(pid_file));

    ASSERT_TRUE(manager().start("{}").ok());
    const std::uint32_t pid = recorded_pid();
    kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(eventually([&] { return !manager().is_running(); }));
    EXPECT_FALSE(fs::exists(pid_file));
}

// However the engine ends, the line after its last words in its log says how.
TEST_F(LinuxEngine, TheEnginesEndIsTheLastLineOfItsLog) {
    struct Case {
        const char* name;
        const char* config;
        std::function<void(std::uint32_t)> end;
        const char* before;
        const char* line;
    };
    const Case cases[] = {
        {"stopped", "{}", [this](std::uint32_t) { ASSERT_TRUE(manager().stop().ok()); }, "started",
         "sing-box завершился (код 0)"},
        {"killed", "{}", [](std::uint32_t pid) { kill(static_cast<pid_t>(pid), SIGKILL); },
         "started", "sing-box завершился (сигнал SIGKILL)"},
        {"refused its configuration", R"({"stand_in":{"refuse":"bad outbound"}})", nullptr,
         "bad outbound", "sing-box завершился (код 1)"},
    };
    const fs::path log = config_dir() / "engine.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        const Result<std::string> started = manager().start(c.config);
        if (c.end) {
            ASSERT_TRUE(started.ok()) << started.error();
            c.end(recorded_pid());
        }
        const std::string last = std::string(c.line) + "\n";
        EXPECT_TRUE(eventually([&] {
            const std::string text = read_file(log);
            return text.size() >= last.size() && text.ends_with(last);
        })) << read_file(log);
        // After the engine's own words, in the same file.
        const std::string text = read_file(log);
        EXPECT_LT(text.find(c.before), text.find(c.line)) << text;
    }
}

TEST_F(LinuxEngine, MissingEngineStillWritesTheConfiguration) {
    fs::remove(engine_path);
    const Result<std::string> started = manager().start("{}");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "sing-box не найден. Переустановите Corvane.");
    // The configuration is written before the engine is looked for, so it is there even though the
    // start failed.
    EXPECT_EQ(read_file(config_dir() / "singbox.json"), "{}");
}

TEST_F(LinuxEngine, UnwritableConfigurationFolderFailsWithTheSystemsText) {
    // Writing a file below singbox.json makes that name a folder, so the configuration can't be
    // written there. The expected text comes from the system's own error code, not from a fixed
    // string.
    write_file(config_dir() / "singbox.json" / "x", "a folder where the file should be");
    const Result<std::string> started = manager().start("{}");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), std::make_error_code(std::errc::is_a_directory).message());
}

TEST_F(LinuxEngine, ElevationProgramRunsTheScriptWithThePathsAsArguments) {
    // A stand-in for pkexec that grants the rights: it records what it was given and runs it.
    use_elevation_program(
        "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/pkexec.args\"\nexec \"$@\"\n");
    ASSERT_TRUE(manager().start("{}").ok());
    const std::string args = read_file(temp.path() / "pkexec.args");
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(args.rfind("/bin/sh\n-c\n", 0), 0u) << args;
    // After the script's text come its $0 ("sh") and then the engine, the configuration and the id
    // file. The script itself can span several lines, so this part is searched for instead of
    // compared at a fixed place.
    EXPECT_NE(args.find("\nsh\n" + engine_path.string() + "\n" +
                        (config_dir() / "singbox.json").string() + "\n" +
                        (config_dir() / "singbox.pid").string() + "\n"),
              std::string::npos)
        << args;
    EXPECT_TRUE(manager().is_running());
}

TEST_F(LinuxEngine, RefusedElevationGivesTheAdministratorText) {
    use_elevation_program("exit 126\n");  // pkexec: the user dismissed the prompt
    const Result<std::string> started = manager().start("{}");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "Нужны права администратора для VPN. Подтвердите запрос UAC.");
    // The configuration is already written when the prompt is refused.
    EXPECT_EQ(read_file(config_dir() / "singbox.json"), "{}");
}

TEST_F(LinuxEngine, MissingElevationProgramGivesTheLaunchText) {
    // No controller exists yet, so the platform can be replaced without a reset.
    platform = make_native_platform({false, (temp.path() / "no-such-pkexec").string()});
    const Result<std::string> started = manager().start("{}");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "Не удалось запустить sing-box: No such file or directory");
}

TEST_F(LinuxEngine, GarbledPidFileGivesThePidText) {
    // $7 is the id file: the program is given /bin/sh, -c, the script, sh, the engine, the
    // configuration and then the id file. No engine is started here. The text "12ab" must be
    // refused as a whole, not read as 12.
    use_elevation_program("last=$7\nprintf '12ab' > \"$last\"\n");
    const Result<std::string> started = manager().start("{}");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "Не удалось прочитать PID sing-box.");
}

// The engine was started, but its id never reached the controller: whatever went wrong, no engine
// may be left running that nobody recorded, and a retry must not add another.
TEST_F(LinuxEngine, PidFileThatIsAFolderLeavesNoEngine) {
    // Creating a file inside turns singbox.pid into a folder, so the id can't be stored under that
    // name.
    write_file(config_dir() / "singbox.pid" / "x", "");
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Result<std::string> started = manager().start("{}");
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error(), "Не удалось записать PID sing-box.");
        // Counted through /proc, because no recorded id exists by which a leftover engine could be
        // found.
        EXPECT_EQ(engines_running(), 0);
        EXPECT_FALSE(manager().is_running());
    }
    // Nothing of the half-done write is left beside it (the configuration and the log are).
    EXPECT_EQ(std::distance(fs::directory_iterator(config_dir()), fs::directory_iterator()), 3);
}

TEST_F(LinuxEngine, UnwritablePidFolderLeavesNoEngine) {
    // The script runs with rights that can't write the folder: as root the stand-in gives the
    // folder to an ordinary user and runs the script as that user.
    use_elevation_program(R"sh(last=$7
dir=$(dirname "$last")
if [ "$(id -u)" = 0 ]; then
  chown -R 65534:65534 "$dir" && chmod 500 "$dir" &&
    exec setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
fi
chmod 500 "$dir" && exec "$@"
)sh");
    // The engine also ignores the polite request, so cleaning up after the failed write has to
    // force its end.
    const Result<std::string> started = manager().start(R"({"ignore_terminate":true})");
    // Gives the owner full access again before anything else, so that the later stop and the
    // removal of the temporary folder can work in it.
    fs::permissions(config_dir(), fs::perms::owner_all);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "Не удалось записать PID sing-box.");
    EXPECT_EQ(engines_running(), 0);
    EXPECT_FALSE(manager().is_running());
}

TEST_F(LinuxEngine, GarbledPidAfterARealLaunchLeavesNoEngine) {
    // Runs the real script first and passes on its failure, then spoils the id it wrote. Unlike
    // the test with no launch, an engine really runs here and must be ended although its id can't
    // be read.
    use_elevation_program("last=$7\n\"$@\" || exit\nprintf '12ab' > \"$last\"\n");
    const Result<std::string> started = manager().start("{}");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "Не удалось прочитать PID sing-box.");
    EXPECT_EQ(engines_running(), 0);
    EXPECT_FALSE(manager().is_running());
}

TEST_F(LinuxEngine, PidFileIsReplacedWholeNotFollowed) {
    // A link where the id goes is replaced, never written through.
    write_file(temp.path() / "elsewhere", "untouched");
    // A link can't be created in a folder that does not exist, and no start has made this one yet.
    fs::create_directories(config_dir());
    fs::create_symlink(temp.path() / "elsewhere", config_dir() / "singbox.pid");
    ASSERT_TRUE(manager().start("{}").ok());
    EXPECT_FALSE(fs::is_symlink(config_dir() / "singbox.pid"));
    EXPECT_EQ(read_file(temp.path() / "elsewhere"), "untouched");
    EXPECT_TRUE(alive(recorded_pid()));
}

TEST_F(LinuxEngine, WhatStandsWhereTheNewIdFileGoesIsRefusedAndNothingWrittenThroughIt) {
    // The elevated script writes the id to "<pid file>.<its own pid>" first; the stand-in for
    // the elevation program plants something there, then becomes the script (same pid).
    struct Case {
        const char* name;
        const char* plant;  // shell, with $new the name and $target a file of the test's
    };
    // Each kind would go wrong differently if simply opened for writing: /dev/full opens but fails
    // every write, a followed link changes or creates its target, a fifo without a reader blocks,
    // and a regular file would be reused.
    const Case cases[] = {
        {"a link to a device", R"(ln -s /dev/full "$new")"},
        {"a link to a regular file", R"(ln -s "$target" "$new")"},
        {"a dangling link", R"(ln -s "$target.absent" "$new")"},
        {"a fifo", R"(mkfifo "$new")"},
        {"a regular file", R"(printf 'planted' > "$new")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears away what the previous case planted, so each case starts from an empty place.
        fs::remove_all(config_dir());
        const fs::path target = temp.path() / "target";
        write_file(target, "untouched");
        // The id file is the script's last argument but one (the engine's log comes last).
        use_elevation_program("for a; do id_file=$log; log=$a; done\nnew=\"$id_file.$$\" target='" +
                              target.string() + "'\n" + c.plant + "\nexec \"$@\"\n");
        // The loop in the program keeps the argument before the current one: when it ends on the
        // log, id_file holds the id file. The final exec keeps the process id, so the name planted
        // with $$ is exactly the one the script will try to create.
        const Result<std::string> started = manager().start("{}");
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error(), "Не удалось записать PID sing-box.");
        EXPECT_EQ(read_file(target), "untouched");
        EXPECT_FALSE(fs::exists(config_dir() / "singbox.pid"));
        EXPECT_EQ(engines_running(), 0);
        EXPECT_FALSE(manager().is_running());
    }
}

TEST_F(LinuxEngine, PlainStopIsRefusedForAnEngineWithRightsTheCallerLacks) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start an engine another user can't end";
    ASSERT_TRUE(manager().start("{}").ok());
    const std::uint32_t pid = recorded_pid();
    // The id and the start time together name the process; an id alone can be reused.
    const ProcessStartTime started = *platform.process_control->start_time(pid);

    // Only the child gives up its rights, so the parent can still end the engine. The child leaves
    // with _exit, which skips the fixture's destructor; otherwise it would run the cleanup a
    // second time on shared files.
    const pid_t child = fork();
    if (child == 0) {
        // As an ordinary user, the plain stop must say it failed rather than pretend.
        if (setuid(65534) != 0)
            _exit(3);
        _exit(platform.process_control->terminate(pid, started) ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 0 means the stop reported failure as wanted, 1 that it claimed success, and 3 that the child
    // could not change its user.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(alive(pid));
}

TEST_F(LinuxEngine, TheEngineStartsWithTheStandardStreamsOnly) {
    // A descriptor of ours that is not close-on-exec, as the web engine holds many.
    const int inheritable = dup(STDIN_FILENO);
    // Makes sure the copy is not itself one of the standard streams, or the comparison below would
    // prove nothing.
    ASSERT_GT(inheritable, 2);
    ASSERT_TRUE(manager().start("{}").ok());
    const std::uint32_t pid = recorded_pid();
    std::vector<int> descriptors;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        descriptors.push_back(std::stoi(entry.path().filename().string()));
    }
    // A directory listing has no promised order, so the numbers are sorted before they are
    // compared.
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<int>{0, 1, 2}));
    close(inheritable);
}

TEST_F(LinuxEngine, TheRecordFollowsTheEngineAndAdoptionChecksItsIdentity) {
    ASSERT_TRUE(manager().start("{}").ok());
    const std::uint32_t pid = recorded_pid();
    const auto record = nlohmann::json::parse(read_file(config_dir() / "engine.json"));
    EXPECT_EQ(record["pid"], pid);
    EXPECT_EQ(record["startTime"], *platform.process_control->start_time(pid));
    EXPECT_EQ(record["executable"], engine_path.string());
    EXPECT_EQ(fs::status(config_dir() / "engine.json").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);

    // A controller started anew (the host restarted) takes the engine over and can end it.
    manager_.reset();
    // The engine went on running without a controller; the new one knows it only through
    // engine.json.
    ASSERT_TRUE(manager().adopt_recorded_engine());
    EXPECT_TRUE(manager().is_running());
    const std::int64_t started = *manager().engine_started_ms();
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_LE(started, now);
    // The start must lie within the last 60000 ms of the wall clock. A value in seconds or counted
    // from boot would be far too small and fail here.
    EXPECT_GT(started, now - 60000);
    EXPECT_EQ(manager().stop().value(), "Disconnected");
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(fs::exists(config_dir() / "engine.json"));
}

// A child that runs `argv` as `uid` (0: as is); the test ends it.
pid_t spawn_as(uid_t uid, const std::vector<std::string>& argv) {
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
            _exit(126);
        // execv takes an array of mutable pointers ended by a null one. The strings stay owned by
        // argv, which lives until the program is replaced.
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        // Does not search PATH, so the first argument must be a path. It returns only on failure,
        // and then the child must leave at once and not carry on as a second test process.
        execv(args[0], args.data());
        _exit(127);
    }
    return child;
}

// The wait collects the child so that no zombie stays behind. Until then its id can't be reused,
// so the signal is harmless even if the child has already ended.
void end_child(pid_t child) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(LinuxEngine, ARecordIsTakenOverAndStoppedOnlyForTheTrueEngine) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run an engine as another user";
    ASSERT_TRUE(manager().start("{}").ok());
    const nlohmann::json ours = nlohmann::json::parse(read_file(config_dir() / "engine.json"));
    const std::uint32_t engine = ours["pid"];
    const fs::path config = config_dir() / "singbox.json";

    // A stranger, and the same engine with the same configuration run by another user (who may
    // read the configuration for this once).
    const pid_t stranger = spawn_as(0, {"/bin/sleep", "60"});
    // The other user needs search rights on each folder from the configuration up to, but not
    // including, the temporary root to reach the file.
    for (fs::path folder = config_dir(); folder != temp.path(); folder = folder.parent_path())
        fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(config, fs::perms::others_read, fs::perm_options::add);
    const pid_t other_user = spawn_as(65534, {engine_path.string(), "run", "-c", config.string()});
    const auto both_run = [&] {
        return alive(static_cast<std::uint32_t>(stranger)) &&
               alive(static_cast<std::uint32_t>(other_user));
    };
    ASSERT_TRUE(eventually(both_run));
    // The engine as another user got past reading its configuration: it runs on.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(both_run());
    // Closes the configuration folder to others again before a controller looks at it; the other
    // user's engine has already read its file.
    fs::permissions(config_dir(), fs::perms::owner_all, fs::perm_options::replace);

    // Each record is ours but for what names the process; the process it names must outlive
    // everything but a record of the true engine.
    const auto naming = [&](pid_t pid) {
        nlohmann::json record = ours;
        record["pid"] = pid;
        record["startTime"] =
            *platform.process_control->start_time(static_cast<std::uint32_t>(pid));
        return record;
    };
    nlohmann::json another_boot = ours;
    // The id and the start time still match the true engine, so only the boot can make this record
    // fail.
    another_boot["boot"] = "00000000-0000-0000-0000-000000000000";
    struct Row {
        const char* name;
        nlohmann::json record;
        std::uint32_t pid;
        // Decides both outcomes: whether the record is adopted, and whether the stop then ends the
        // process under pid.
        bool ours;
    };
    const Row rows[] = {
        {"a stranger with the recorded id and start", naming(stranger),
         static_cast<std::uint32_t>(stranger), false},
        {"a record from another boot", another_boot, engine, false},
        {"another user's engine", naming(other_user), static_cast<std::uint32_t>(other_user),
         false},
        {"the true engine", ours, engine, true},
    };
    // The order matters: the true engine comes last because its row ends it, and the row with the
    // other boot still needs it alive.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The controller must forget the engine it started or refused before, so that only the
        // record in the file counts.
        manager_.reset();
        write_file(config_dir() / "engine.json", row.record.dump());
        EXPECT_EQ(manager().adopt_recorded_engine(), row.ours);
        EXPECT_EQ(manager().is_running(), row.ours);
        EXPECT_EQ(manager().stop().value(), "Disconnected");
        EXPECT_EQ(alive(row.pid), !row.ours);
        // A refused record is gone after the stop as well, not only an adopted one.
        EXPECT_FALSE(fs::exists(config_dir() / "engine.json"));
    }
    end_child(stranger);
    end_child(other_user);
}

TEST_F(LinuxEngine, TheElevatedStopChecksTheStartAgainBeforeItsSignal) {
    const pid_t child = spawn_as(0, {"/bin/sleep", "60"});
    const auto pid = static_cast<std::uint32_t>(child);
    ASSERT_TRUE(eventually([&] { return alive(pid); }));
    const ProcessStartTime started = *platform.process_control->start_time(pid);
    // While the prompt waited, the engine ended and its id went to another process: the stand-in
    // hands the script a start that the process under the id no longer has.
    use_elevation_program(
        R"sh(last=$(($# - 1)) i=0
for a; do
  i=$((i + 1))
  if [ "$i" -gt "$last" ]; then set -- "$@" "$((a - 1))"; else set -- "$@" "$a"; fi
done
shift "$((last + 1))"
exec "$@"
)sh");
    // The loop in the program appends each argument again, the last one lowered by 1, then shifts
    // the originals away. With three arguments ending in 500, last is 2, the third pass appends
    // 499, and three are shifted off.
    EXPECT_FALSE(platform.process_control->terminate_elevated(pid, started));
    EXPECT_TRUE(alive(pid));
    // Passes everything on unchanged. That the same call now succeeds shows that only the altered
    // start caused the refusal.
    use_elevation_program(R"sh(exec "$@")sh");
    EXPECT_TRUE(platform.process_control->terminate_elevated(pid, started));
    // The child is collected only by end_child below, so an ended process still waiting for its
    // parent must already count as gone.
    EXPECT_FALSE(alive(pid));
    end_child(child);
}

TEST(XdgFolders, DataHomeDecidesTheRoamingFolder) {
    NativePlatform platform = make_native_platform();
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the pointer from getenv. Afterwards saved only tells
    // whether the variable was set, which keeps unset and empty apart when it is restored.
    const std::string previous = saved ? saved : "";

    setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(platform.folders->roaming_app_data().value(), fs::path("/srv/data"));
    // A relative path is ignored, and the folder falls back to .local/share in the home folder.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(platform.folders->roaming_app_data().value(),
              fs::path(std::getenv("HOME")) / ".local/share");

    if (saved)
        setenv("XDG_DATA_HOME", previous.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

TEST(XdgFolders, CacheHomeDecidesTheLocalFolder) {
    NativePlatform platform = make_native_platform();
    const char* saved = std::getenv("XDG_CACHE_HOME");
    const std::string previous = saved ? saved : "";

    setenv("XDG_CACHE_HOME", "/srv/cache", 1);
    EXPECT_EQ(platform.folders->local_app_data().value(), fs::path("/srv/cache"));
    setenv("XDG_CACHE_HOME", "relative/ignored", 1);
    EXPECT_EQ(platform.folders->local_app_data().value(), fs::path(std::getenv("HOME")) / ".cache");
    // Unset and relative must lead to the same fallback, .cache in the home folder.
    unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(platform.folders->local_app_data().value(), fs::path(std::getenv("HOME")) / ".cache");

    // No else is needed: the variable has just been unset, which is right if it was not set
    // before.
    if (saved)
        setenv("XDG_CACHE_HOME", previous.c_str(), 1);
}

TEST(XdgFolders, BuildTreeResourcesAreBesideTheExecutable) {
    NativePlatform platform = make_native_platform();
    const fs::path exe_dir = platform.folders->executable_dir().value();
    EXPECT_TRUE(fs::exists(exe_dir / "linux_engine_tests"));
    // Next to a binary in the build tree, the resource folder is the folder of the executable
    // itself.
    EXPECT_EQ(platform.folders->resource_dir().value(), exe_dir);
}

}  // namespace
}  // namespace corvane
