// The engine service as installed: the real daemon, the real polkit on a private system bus
// (with-polkit.sh), test users acting through the program's own ServiceClientConnection (the
// probe), and the stand-in engine from a root-owned folder. Run as root, as one test program: the
// users, the bus and the rules are shared by every case.

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/connection/service_client_connection.h"
#include "core/connection/service_protocol.h"
#include "core/connection/state.h"
#include "core/engine/configuration_policy.h"
#include "platform/processes/processes.h"
#include "platform/service_link/local_socket.h"
#include "service/engine_service.h"
#include "test_support.h"

extern char** environ;

namespace corvane {
namespace {

using namespace testing_support;
using nlohmann::json;

const char* const kGrantedA = "corvane-test-a";
const char* const kGrantedB = "corvane-test-b";
const char* const kRefused = "corvane-test-c";

std::string run_output(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    std::array<char, 4096> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
    pclose(pipe);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// A file of the published corpus, on one line, as the program would send it.
std::string read_corpus(const std::string& name) {
    return json::parse(read_file(fs::path(CORVANE_FIXTURES) / "configs" / name)).dump();
}

std::uint32_t uid_of(const char* user) {
    const passwd* entry = getpwnam(user);
    return entry == nullptr ? 0 : entry->pw_uid;
}

std::string status_field(pid_t pid, const std::string& name) {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            std::string value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return {};
}

// A raw client of the service, as root: for lines no program would send.
class RawClient {
  public:
    explicit RawClient(const fs::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        timeval limit{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    }
    ~RawClient() { close(fd_); }
    bool connected() const { return connected_; }
    // False once the service has closed the connection (or refuses more bytes).
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (written <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    }
    // The next line, or "" when the connection ended or nothing came within 5 s.
    std::string line() {
        for (;;) {
            if (const std::size_t newline = buffer_.find('\n'); newline != std::string::npos) {
                std::string found = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return found;
            }
            char chunk[4096];
            const ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
            if (got <= 0)
                return {};
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

class EngineServiceLinux : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0 || std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr)
            GTEST_SKIP() << "run through host/tests/service/with-polkit.sh as root";
        // Root's own folder for the engine, as a package would have it.
        fs::create_directories(dir.path() / "bin");
        fs::permissions(dir.path(), fs::perms(0755));
        fs::copy_file(CORVANE_STAND_IN_ENGINE, engine_path());
        fs::permissions(dir.path() / "bin", fs::perms(0755));
        // A pkexec that must never be called: it leaves a mark where any user may write.
        fs::create_directories(dir.path() / "stub");
        fs::create_directories(dir.path() / "marks");
        fs::permissions(dir.path() / "marks", fs::perms(01777));
        write_file(dir.path() / "stub" / "pkexec", "#!/bin/sh\necho \"$@\" >> " +
                                                       (dir.path() / "marks" / "pkexec").string() +
                                                       "\nexit 126\n");
        fs::permissions(dir.path() / "stub", fs::perms(0755));
        fs::permissions(dir.path() / "stub" / "pkexec", fs::perms(0755));
        start_service();
    }

    void TearDown() override {
        if (IsSkipped())
            return;
        // Whatever a case left running ends here; the daemon itself never ends the engine.
        probe("root", "stop");
        stop_service();
        EXPECT_FALSE(fs::exists(dir.path() / "marks" / "pkexec")) << "pkexec was called";
    }

    fs::path engine_path() const { return dir.path() / "bin" / "sing-box"; }
    fs::path socket() const { return dir.path() / "run" / "engine.sock"; }

    // `wrapper` runs first and execs the service in the same process (its remaining arguments).
    void start_service(std::vector<std::string> wrapper = {}) {
        std::vector<std::string> args = {CORVANE_ENGINE_SERVICE,
                                         "--socket",
                                         socket().string(),
                                         "--state-dir",
                                         (dir.path() / "state").string(),
                                         "--engine-dir",
                                         (dir.path() / "engine").string(),
                                         "--engine",
                                         engine_path().string()};
        args.insert(args.begin(), wrapper.begin(), wrapper.end());
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&service_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        ASSERT_TRUE(eventually([&] { return RawClient(socket()).connected(); }));
    }

    void stop_service(int signal = SIGTERM) {
        if (service_ <= 0)
            return;
        kill(service_, signal);
        int status = 0;
        waitpid(service_, &status, 0);
        service_ = -1;
    }

    // Runs the probe as `user` (its own uid and group, no others), with the pkexec stand-in first
    // on its search path; its one line of output.
    std::string probe(const std::string& user, const std::string& command,
                      const std::string& config = {}) {
        // Bounded, so a service that never answers fails the case instead of holding the suite.
        std::string line = "timeout 30 setpriv --reuid " + user + " --regid " + user +
                           " --clear-groups env -i PATH=" + (dir.path() / "stub").string() +
                           ":/usr/bin:/bin " + CORVANE_SERVICE_PROBE + " " + socket().string() +
                           " " + command;
        if (!config.empty())
            line += " '" + config + "'";
        return run_output(line + " 2>&1");
    }

    // The engine the service started: the one process running the stand-in.
    pid_t engine_pid() {
        const std::string pid = run_output("pgrep -f '^" + engine_path().string() + " run -c'");
        return pid.empty() || pid.find('\n') != std::string::npos ? 0 : std::stoi(pid);
    }
    bool engine_gone() {
        return eventually([&] { return engine_pid() == 0; });
    }

    json state() {
        RawClient client(socket());
        client.send("{\"id\":1,\"request\":\"state\"}\n");
        return json::parse(client.line(), nullptr, false);
    }

    // The text of the last line of the engine's log as the service tells its starter, "" for
    // none: nobody else, root included, reads an engine's words.
    std::string last_log_line(const std::string& starter) {
        std::string output = probe(starter, "log");
        while (!output.empty() && output.back() == '\n') output.pop_back();
        if (!output.starts_with("ok"))
            return {};
        const std::size_t last = output.rfind('\n');
        return last == std::string::npos ? std::string() : output.substr(last + 1);
    }

    // The engine executes nothing but itself and writes nowhere but its folder, even where its
    // account could (a folder every user may write to, a program every user may run).
    void expect_engine_confined() {
        const fs::path outside = dir.path() / "marks" / "engine-wrote";
        const std::string trying = R"({"outbounds":[{"type":"direct"}],"stand_in":{"try_write":")" +
                                   outside.string() + R"(","try_exec":"/bin/true"}})";
        EXPECT_EQ(probe(kGrantedA, "start", trying), "ok connected ");
        const std::string said = probe(kGrantedA, "log");
        EXPECT_NE(said.find("try_write denied"), std::string::npos) << said;
        EXPECT_NE(said.find("try_exec denied"), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(outside));
        // Its own folder stays its to write: the configuration it was started with is there.
        EXPECT_TRUE(fs::is_regular_file(dir.path() / "engine" / "singbox.json"));
        EXPECT_EQ(probe(kGrantedA, "stop"), "ok disconnected ");
    }

    TempDir dir;
    pid_t service_ = -1;
    const std::string config = R"({"outbounds":[{"type":"direct"}]})";
};

TEST_F(EngineServiceLinux, GrantedUserConnectsAndDisconnectsAndTheEngineHasOnlyNetworkRights) {
    EXPECT_EQ(probe(kGrantedA, "start", config), "ok connected ");
    const pid_t engine = engine_pid();
    ASSERT_NE(engine, 0);
    const std::string uid = std::to_string(uid_of("corvane-engine"));
    EXPECT_EQ(status_field(engine, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(status_field(engine, "Groups"), "");
    EXPECT_EQ(status_field(engine, "CapEff"), "0000000000003400");
    EXPECT_EQ(status_field(engine, "CapAmb"), "0000000000003400");
    EXPECT_EQ(status_field(engine, "CapPrm"), "0000000000003400");
    EXPECT_EQ(status_field(engine, "CapBnd"), "0000000000003400");
    EXPECT_EQ(status_field(engine, "NoNewPrivs"), "1");
    // Only its standard streams and what it opened itself (its control line's listener):
    // nothing of the daemon's.
    std::vector<std::string> inherited;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(engine) + "/fd")) {
        const std::string name = entry.path().filename().string();
        const std::string target = fs::read_symlink(entry.path()).string();
        if (name != "0" && name != "1" && name != "2" && !target.starts_with("socket:"))
            inherited.push_back(name + " -> " + target);
    }
    EXPECT_EQ(inherited, std::vector<std::string>{});
    // Its words go to the service's log, which only the service may read.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(engine) + "/fd/1"),
              dir.path() / "state" / "engine.log");
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(engine) + "/cwd"), dir.path() / "engine");
    EXPECT_EQ(state()["state"]["state"], "connected");

    EXPECT_EQ(probe(kGrantedA, "stop"), "ok disconnected ");
    EXPECT_TRUE(engine_gone());
    // How it ended, told after its last words by the process that waited for it.
    EXPECT_TRUE(eventually([&] {
        return last_log_line(kGrantedA) == "sing-box завершился (код 0)";
    })) << last_log_line(kGrantedA);
}

TEST_F(EngineServiceLinux, QuitEndsTheEngineThroughTheService) {
    EXPECT_EQ(probe(kGrantedA, "start", config), "ok connected ");
    EXPECT_NE(engine_pid(), 0);
    EXPECT_EQ(probe(kGrantedA, "quit"), "ok disconnected ");
    EXPECT_TRUE(engine_gone());
}

TEST_F(EngineServiceLinux, UserWithoutTheGrantIsRefusedAndNothingStarts) {
    EXPECT_EQ(probe(kRefused, "start", config), std::string("error ") + kNotAllowed);
    EXPECT_EQ(engine_pid(), 0);
    EXPECT_EQ(state()["state"]["state"], "disconnected");
    // Reading the state is open to anyone.
    EXPECT_EQ(probe(kRefused, "state"), "ok disconnected ");
}

TEST_F(EngineServiceLinux, SecondUserIsRefusedWhileTheFirstIsConnected) {
    EXPECT_EQ(probe(kGrantedA, "start", config), "ok connected ");
    const pid_t engine = engine_pid();
    EXPECT_EQ(probe(kGrantedB, "start", config), std::string("error ") + kUsedByAnotherUser);
    EXPECT_EQ(probe(kGrantedB, "stop"), std::string("error ") + kNotAllowed);
    EXPECT_EQ(probe(kRefused, "stop"), std::string("error ") + kNotAllowed);
    EXPECT_EQ(engine_pid(), engine);
    EXPECT_EQ(probe(kGrantedA, "stop"), "ok disconnected ");
    EXPECT_EQ(probe(kGrantedB, "start", config), "ok connected ");
}

TEST_F(EngineServiceLinux, ConfigurationThatWritesAFileIsRefusedWithItsPath) {
    EXPECT_EQ(probe(kGrantedA, "start",
                    R"({"route":{"rule_set":[{"type":"local","tag":"x","PATH":"/etc/shadow"}]}})"),
              std::string("error ") + kRefusedFieldPrefix + "route.rule_set[0].path.");
    EXPECT_EQ(engine_pid(), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "engine" / "singbox.json"));
}

// A panel's published template as it reaches a user: run, its cache in the engine's own folder
// and its control line the service's alone; a probe of a published file with a key path in a
// spelling only the engine's decoder takes for the field: refused by that field, nothing run.
TEST_F(EngineServiceLinux, APublishedConfigurationRunsAndADangerousOneIsRefusedByItsField) {
    const std::string safe = read_corpus("marzban-filled.json");
    EXPECT_EQ(probe(kGrantedA, "start", safe), "ok connected ");
    ASSERT_NE(engine_pid(), 0);
    const json given = json::parse(read_file(dir.path() / "engine" / "singbox.json"));
    EXPECT_EQ(given["experimental"]["cache_file"]["path"],
              (dir.path() / "engine" / kEngineCacheFile).string());
    EXPECT_EQ(given["experimental"]["clash_api"].size(), 2u);
    EXPECT_EQ(given["route"]["final"], "proxy");
    EXPECT_EQ(probe(kGrantedA, "stop"), "ok disconnected ");
    EXPECT_TRUE(engine_gone());

    EXPECT_EQ(probe(kGrantedA, "start", read_corpus("probe-shadowtls-kelvin-key-path.json")),
              std::string("error ") + kRefusedFieldPrefix + "outbounds[1].tls.client_key_path.");
    EXPECT_EQ(engine_pid(), 0);
}

// The whole corpus through the real daemon: every configuration the policy accepts runs, every
// other one is refused by its field and starts nothing.
TEST_F(EngineServiceLinux, EveryPublishedConfigurationRunsOrIsRefusedByItsField) {
    const json index =
        json::parse(read_file(fs::path(CORVANE_FIXTURES) / "configs" / "index.json"));
    for (const json& entry : index) {
        const std::string file = entry["file"];
        SCOPED_TRACE(file);
        const std::string outcome = entry["outcome"];
        const std::string answer = probe(kGrantedA, "start", read_corpus(file));
        if (outcome == "accepted") {
            EXPECT_EQ(answer, "ok connected ");
            EXPECT_NE(engine_pid(), 0);
            EXPECT_EQ(probe(kGrantedA, "stop"), "ok disconnected ");
            EXPECT_TRUE(engine_gone());
        } else {
            const char* prefix =
                outcome == "ambiguous" ? kAmbiguousFieldPrefix : kRefusedFieldPrefix;
            EXPECT_EQ(answer,
                      std::string("error ") + prefix + entry["field"].get<std::string>() + ".");
            EXPECT_EQ(engine_pid(), 0);
        }
    }
}

// What a provider runs on its template: the same policy, no rights needed, nothing started.
TEST_F(EngineServiceLinux, CheckConfigGivesTheEnginesConfigurationOrTheRefusal) {
    const std::string service = std::string(CORVANE_ENGINE_SERVICE) + " --engine-dir " +
                                (dir.path() / "engine").string() + " --check-config ";
    const fs::path corpus = fs::path(CORVANE_FIXTURES) / "configs";
    const std::string as_user =
        std::string("setpriv --reuid ") + kRefused + " --regid " + kRefused + " --clear-groups ";
    // Accepted: exit 0, and the output is the configuration the engine would be given.
    const std::string accepted =
        run_output(as_user + service + (corpus / "subx-converter-log-file.json").string() +
                   " 2>/dev/null; echo \"exit $?\"");
    ASSERT_TRUE(accepted.ends_with("exit 0")) << accepted;
    const json shown = json::parse(accepted.substr(0, accepted.rfind("exit 0")));
    EXPECT_FALSE(shown.contains("experimental") && shown["experimental"].contains("clash_api"));
    EXPECT_FALSE(shown["log"].contains("output"));
    EXPECT_EQ(shown["route"]["rules"][2]["process_path"][0], "/usr/bin/qbittorrent");
    // Refused: exit 1, the Russian refusal on the error stream and nothing on the output.
    EXPECT_EQ(
        run_output(as_user + service + (corpus / "probe-tun-long-s-lease-files.json").string() +
                   " 2>&1 >/dev/null; echo \"exit $?\""),
        std::string(kRefusedFieldPrefix) + "route.dhcp_lease_files.\nexit 1");
    EXPECT_EQ(
        run_output(as_user + service + (corpus / "probe-marzban-two-cache-paths.json").string() +
                   " 2>&1 >/dev/null; echo \"exit $?\""),
        std::string(kAmbiguousFieldPrefix) + "experimental.cache_file.path.\nexit 1");
    // Unreadable or not JSON: exit 2.
    const fs::path not_json = dir.path() / "not.json";
    write_file(not_json, "{\"log\": ");
    for (const fs::path& file : {not_json, dir.path() / "missing.json", corpus}) {
        EXPECT_TRUE(run_output(as_user + service + file.string() + " 2>/dev/null; echo \"exit $?\"")
                        .ends_with("exit 2"))
            << file;
    }
    EXPECT_EQ(engine_pid(), 0);
}

TEST_F(EngineServiceLinux, RestartedServiceAdoptsTheEngine) {
    EXPECT_EQ(probe(kGrantedA, "start", config), "ok connected ");
    const pid_t engine = engine_pid();
    const json before = state()["state"];
    stop_service(SIGKILL);
    EXPECT_NE(engine_pid(), 0);  // the engine outlives the daemon
    start_service();
    EXPECT_EQ(engine_pid(), engine);
    const json after = state()["state"];
    EXPECT_EQ(after["state"], "connected");
    // The same start, read from the process by each daemon; the boot clock's distance from the
    // wall clock may move by a hair between the readings.
    EXPECT_NEAR(after["since"].get<double>(), before["since"].get<double>(), 10);
    // Still the first user's: another may not stop it.
    EXPECT_EQ(probe(kGrantedB, "stop"), std::string("error ") + kNotAllowed);
    EXPECT_EQ(probe(kGrantedA, "stop"), "ok disconnected ");
    EXPECT_TRUE(engine_gone());
}

TEST_F(EngineServiceLinux, AnEngineEndingByItselfIsReported) {
    RawClient watcher(socket());
    watcher.send("{\"id\":1,\"request\":\"subscribe\"}\n");
    EXPECT_NE(watcher.line(), "");
    EXPECT_EQ(probe(kGrantedA, "start", config), "ok connected ");
    const pid_t engine = engine_pid();
    ASSERT_GT(engine, 0);  // never kill(0): that is the test's own process group
    kill(engine, SIGKILL);
    std::string last;
    for (std::string line = watcher.line(); !line.empty(); line = watcher.line()) {
        last = line;
        if (line.find(kEngineEndedByItself) != std::string::npos)
            break;
    }
    const json event = json::parse(last, nullptr, false);
    EXPECT_EQ(event["state"]["state"], "disconnected");
    EXPECT_EQ(event["state"]["error"], kEngineEndedByItself);
    EXPECT_TRUE(eventually([&] {
        return last_log_line(kGrantedA) == "sing-box завершился (сигнал SIGKILL)";
    })) << last_log_line(kGrantedA);
}

TEST_F(EngineServiceLinux, BadClientsAreAnsweredOrDroppedWhileOthersAreServed) {
    RawClient silent(socket());
    ASSERT_TRUE(silent.connected());
    RawClient garbage(socket());
    garbage.send("\x01\x02 not json\n");
    EXPECT_EQ(json::parse(garbage.line(), nullptr, false)["error"], kBadRequest);
    EXPECT_EQ(json::parse(state().dump())["ok"], true);

    // 10 MB without a newline: refused once it passes the limit, and the connection closed.
    RawClient flood(socket());
    const std::string chunk(1024 * 1024, 'x');
    for (int i = 0; i < 10 && flood.send(chunk); ++i) {
    }
    const std::string answer = flood.line();
    if (!answer.empty()) {
        EXPECT_EQ(json::parse(answer, nullptr, false)["error"], kRequestTooLong);
    }
    EXPECT_EQ(flood.line(), "");

    // The others are still served, the silent one included.
    EXPECT_EQ(probe(kGrantedA, "start", config), "ok connected ");
    silent.send("{\"id\":5,\"request\":\"state\"}\n");
    EXPECT_EQ(json::parse(silent.line(), nullptr, false)["state"]["state"], "connected");
    EXPECT_EQ(probe(kGrantedA, "stop"), "ok disconnected ");
}

TEST_F(EngineServiceLinux, OneUsersEngineWordsReachNoOtherUser) {
    // The engine's failure names the first user's server, as a real engine's words do.
    const std::string secret = "dial tcp a-secret.example.net:443: refused";
    const std::string refusing =
        R"({"outbounds":[{"type":"direct"}],"stand_in":{"refuse":")" + secret + R"("}})";
    EXPECT_NE(probe(kGrantedA, "start", refusing).find(secret), std::string::npos);
    EXPECT_EQ(probe(kRefused, "state"), "ok disconnected ");
    EXPECT_EQ(probe(kGrantedB, "state"), "ok disconnected ");
    EXPECT_NE(probe(kGrantedA, "state").find(secret), std::string::npos);
    EXPECT_NE(probe("root", "state").find(secret), std::string::npos);
    EXPECT_NE(probe(kGrantedA, "log").find(secret), std::string::npos);
    EXPECT_EQ(probe(kGrantedB, "log"), std::string("error ") + kNotAllowed);

    // The next launch is the second user's: its log is theirs alone, the first's words gone.
    EXPECT_EQ(probe(kGrantedB, "start", config), "ok connected ");
    const std::string own = probe(kGrantedB, "log");
    EXPECT_TRUE(own.starts_with("ok")) << own;
    EXPECT_EQ(own.find(secret), std::string::npos) << own;
    EXPECT_NE(own.find("stand-in"), std::string::npos) << own;
    EXPECT_EQ(probe(kGrantedA, "log"), std::string("error ") + kNotAllowed);
    EXPECT_EQ(probe("root", "log"), std::string("error ") + kNotAllowed);
    EXPECT_EQ(probe(kGrantedB, "stop"), "ok disconnected ");
}

TEST_F(EngineServiceLinux, WhatTheEngineUserLeftInItsFolderNeitherHoldsNorSteersTheStart) {
    EXPECT_EQ(probe(kGrantedA, "start", config), "ok connected ");
    EXPECT_EQ(probe(kGrantedA, "stop"), "ok disconnected ");
    // What a compromised engine could leave for the next start: a FIFO in the configuration's
    // place (an open for writing waits for a reader), a folder with a link to root's files.
    const fs::path folder = dir.path() / "engine";
    const fs::path fifo = folder / "singbox.json";
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(folder / "left" / "deeper");
    fs::create_symlink("/etc", folder / "left" / "deeper" / "etc");
    write_file(folder / "left" / "note", "x");
    const std::string uid = std::to_string(uid_of("corvane-engine"));
    run_output("chown -R -h " + uid + ":" + uid + " " + folder.string());

    EXPECT_EQ(probe(kGrantedA, "start", config), "ok connected ");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"singbox.json"});
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fifo)));
    EXPECT_TRUE(fs::exists("/etc/passwd"));  // the link was removed, not followed
    EXPECT_EQ(probe(kGrantedA, "stop"), "ok disconnected ");
}

// A user who serves a socket of their own where the program looks gets nothing from it: the
// program asks the kernel who listens before it sends a byte.
TEST_F(EngineServiceLinux, TheProgramSendsNothingToAServerThatIsNotRoot) {
    const fs::path folder = dir.path() / "fake";
    fs::create_directories(folder);
    const fs::path fake = folder / "engine.sock";
    const fs::path heard = dir.path() / "marks" / "heard";
    const uid_t user = uid_of(kGrantedB);
    const pid_t server = fork();
    if (server == 0) {
        if (chown(folder.c_str(), user, user) != 0 || setresgid(user, user, user) != 0 ||
            setresuid(user, user, user) != 0)
            _exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, fake.c_str(), sizeof(address.sun_path) - 1);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            chmod(fake.c_str(), 0666) != 0 || listen(fd, 4) != 0)
            _exit(3);
        const int client = accept(fd, nullptr, nullptr);
        timeval limit{2, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        char bytes[4096];
        const ssize_t got = recv(client, bytes, sizeof(bytes), 0);
        const int mark = open(heard.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (got > 0)
            (void)!write(mark, bytes, static_cast<std::size_t>(got));
        _exit(0);
    }
    ASSERT_GT(server, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(fake); }));
    const std::string line = "timeout 30 setpriv --reuid " + std::string(kGrantedA) + " --regid " +
                             kGrantedA + " --clear-groups env -i PATH=/usr/bin:/bin " +
                             CORVANE_SERVICE_PROBE + " " + fake.string() + " start '" + config +
                             "' 2>&1";
    const std::string said = run_output(line);
    EXPECT_TRUE(said.starts_with("error ")) << said;
    kill(server, SIGKILL);
    int status = 0;
    waitpid(server, &status, 0);
    EXPECT_EQ(fs::exists(heard) ? read_file(heard) : std::string(), "");
}

// A caller that connects and exits before the service accepts it, its id then given to another
// user's process: the service must not take the later process for the caller. Arranged in a pid
// namespace of the test's own, where the next id can be chosen (ns_last_pid).
class IgnoringHandler final : public PeerHandler {
  public:
    bool received(std::string_view) override { return true; }
    void closed() override {}
};

bool connect_to(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// pid 1 of the namespace: 0 when the gone caller was refused, 1 when it was taken for the later
// process, other codes for a set-up that failed.
int reuse_in_namespace(const fs::path& socket, uid_t first, uid_t later) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", 0, nullptr) != 0)
        return 20;
    Result<std::unique_ptr<LocalServer>> server = listen_local(socket);
    if (!server.ok())
        return 21;
    const pid_t gone = fork();
    if (gone == 0) {
        if (setresgid(first, first, first) != 0 || setresuid(first, first, first) != 0)
            _exit(1);
        _exit(connect_to(socket) ? 0 : 1);
    }
    int status = 0;
    waitpid(gone, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 22;
    {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << gone - 1;
    }
    const pid_t successor = fork();
    if (successor == 0) {
        if (setresgid(later, later, later) == 0 && setresuid(later, later, later) == 0)
            pause();
        _exit(0);
    }
    if (successor != gone)
        return 23;
    const pid_t witness = fork();
    if (witness == 0) {
        if (connect_to(socket))
            pause();
        _exit(0);
    }
    bool taken = false;
    LocalServer& serving = *server.value();
    serving.run([&](const PeerIdentity& peer, std::shared_ptr<PeerChannel>) {
        if (peer.pid == static_cast<std::uint32_t>(gone))
            taken = true;
        if (peer.pid == static_cast<std::uint32_t>(witness))
            serving.stop();
        return std::make_unique<IgnoringHandler>();
    });
    return taken ? 1 : 0;
}

// Both ways the service tells the caller: the kernel's descriptor of the connected process
// (SO_PEERPIDFD), and, on kernels before it, the uid of the process now under that id compared
// with the one the kernel saw connect.
TEST(PeerIdentity, ACallerGoneBeforeItIsAcceptedIsNotTakenForTheNextProcessWithItsId) {
    if (geteuid() != 0 || uid_of(kRefused) == 0 || uid_of(kGrantedA) == 0)
        GTEST_SKIP() << "run through host/tests/service/with-polkit.sh as root";
    for (const bool with_pidfd : {true, false}) {
        SCOPED_TRACE(with_pidfd ? "SO_PEERPIDFD" : "the uid under the id");
        TempDir dir;
        fs::permissions(dir.path(), fs::perms(0755));
        const fs::path socket = dir.path() / "run" / "engine.sock";
        const pid_t outer = fork();
        if (outer == 0) {
            if (!with_pidfd)
                setenv("CORVANE_TEST_WITHOUT_PEERPIDFD", "1", 1);
            if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
                _exit(30);
            const pid_t init = fork();
            if (init == 0)
                _exit(reuse_in_namespace(socket, uid_of(kRefused), uid_of(kGrantedA)));
            int status = 0;
            waitpid(init, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 31);
        }
        int status = 0;
        waitpid(outer, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "1: taken for the later process; others: set-up failed";
    }
}

// pkcheck waits for the user's agent: past the limit the program is killed and the caller
// counts as refused, so the question ends however long nobody answers.
TEST(ProcessTimeLimit, AProgramPastItsLimitIsKilledAndTheRunFails) {
    const std::unique_ptr<Processes> processes = make_processes();
    RunOptions limited;
    limited.time_limit = std::chrono::milliseconds(200);
    const Result<int> held = processes->run({"/bin/sleep", "600"}, limited);
    EXPECT_FALSE(held.ok());
    EXPECT_EQ(run_output("pgrep -x -f '/bin/sleep 600'"), "");
    const Result<int> quick = processes->run({"/bin/sh", "-c", "exit 3"}, limited);
    ASSERT_TRUE(quick.ok()) << quick.error();
    EXPECT_EQ(quick.value(), 3);
}

// Connections held by a process of another account: `owner` runs it (and, with `mapped`, owns the
// user namespace it runs in as its root, seen from outside as uid `mapped`, a subordinate id).
// It opens `count` connections, asks the state on each, and says how many were answered.
class ConnectionHolder {
  public:
    ConnectionHolder(const fs::path& socket, uid_t owner, std::optional<uid_t> mapped, int count) {
        int ready[2];
        int mapped_pipe[2];
        if (pipe(ready) != 0 || pipe(mapped_pipe) != 0 || pipe(answered_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            if (setresgid(owner, owner, owner) != 0 || setresuid(owner, owner, owner) != 0)
                _exit(2);
            if (mapped) {
                if (unshare(CLONE_NEWUSER) != 0)
                    _exit(3);
                (void)!write(ready[1], "x", 1);
                char go = 0;
                if (read(mapped_pipe[0], &go, 1) != 1 || setresgid(0, 0, 0) != 0 ||
                    setresuid(0, 0, 0) != 0)
                    _exit(4);
            }
            int answered = 0;
            std::vector<int> held;
            for (int i = 0; i < count; ++i) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
                if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                    continue;
                held.push_back(fd);
                const char ask[] = "{\"id\":1,\"request\":\"state\"}\n";
                (void)!::send(fd, ask, sizeof(ask) - 1, MSG_NOSIGNAL);
            }
            for (const int fd : held) {
                timeval limit{3, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
                char reply[512];
                if (recv(fd, reply, sizeof(reply), 0) > 0)
                    ++answered;
            }
            (void)!write(answered_[1], &answered, sizeof(answered));
            pause();
            _exit(0);
        }
        if (mapped) {
            char got = 0;
            if (read(ready[0], &got, 1) == 1) {
                const std::string map = "0 " + std::to_string(*mapped) + " 1\n";
                write_file("/proc/" + std::to_string(pid_) + "/uid_map", map);
                write_file("/proc/" + std::to_string(pid_) + "/gid_map", map);
                (void)!write(mapped_pipe[1], "x", 1);
            }
        }
        for (const int fd : {ready[0], ready[1], mapped_pipe[0], mapped_pipe[1], answered_[1]})
            close(fd);
    }
    ~ConnectionHolder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(answered_[0]);
    }
    // How many of its connections were answered; -1 when it could not say.
    int answered() {
        int count = -1;
        if (read(answered_[0], &count, sizeof(count)) != sizeof(count))
            return -1;
        return count;
    }

  private:
    pid_t pid_ = -1;
    int answered_[2] = {-1, -1};
};

TEST_F(EngineServiceLinux, OneUserHoldsSixteenConnectionsWhateverUidsTheyPresent) {
    const uid_t refused = uid_of(kRefused);
    {
        // What held before: 500 from one process, 16 served.
        ConnectionHolder flood(socket(), refused, std::nullopt, 500);
        EXPECT_EQ(flood.answered(), 16);
    }
    // 17 user namespaces of the same user, each with another subordinate uid, 16 connections
    // each: they count as that user's, so 16 in all are served and everyone else is heard.
    std::vector<std::unique_ptr<ConnectionHolder>> holders;
    for (uid_t k = 0; k < 17; ++k)
        holders.push_back(std::make_unique<ConnectionHolder>(socket(), refused, 300000 + k, 16));
    int answered = 0;
    for (const auto& holder : holders) answered += std::max(holder->answered(), 0);
    EXPECT_EQ(answered, 16);
    EXPECT_EQ(state()["state"]["state"], "disconnected");
    EXPECT_EQ(probe(kGrantedB, "state"), "ok disconnected ");
}

TEST_F(EngineServiceLinux, RootAndTheEnginesOwnerAreHeardWhenEveryOtherSlotIsTaken) {
    EXPECT_EQ(probe(kGrantedA, "start", config), "ok connected ");
    // 16 other accounts with 16 connections each: more than every slot but the kept ones.
    std::vector<std::unique_ptr<ConnectionHolder>> holders;
    for (uid_t k = 0; k < 16; ++k)
        holders.push_back(
            std::make_unique<ConnectionHolder>(socket(), 400000 + k, std::nullopt, 16));
    int answered = 0;
    for (const auto& holder : holders) answered += std::max(holder->answered(), 0);
    EXPECT_EQ(answered, 240);
    EXPECT_EQ(state()["state"]["state"], "connected");
    EXPECT_EQ(probe(kGrantedA, "state"), "ok connected ");
    // An ordinary user past the limit is not served.
    EXPECT_EQ(probe(kGrantedB, "state"), std::string("ok disconnected ") + kServiceLost);
    holders.clear();
    EXPECT_EQ(probe(kGrantedA, "stop"), "ok disconnected ");
}

// A peer that sends without ever reading its replies is dropped once 4 MiB of them wait, while
// it is still sending: the service neither keeps it nor keeps parsing for it.
TEST_F(EngineServiceLinux, APeerThatNeverReadsIsDroppedOnceItsRepliesPassTheLimit) {
    RawClient greedy(socket());
    ASSERT_TRUE(greedy.connected());
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += "{\"id\":1,\"request\":\"state\"}\n";
    bool dropped = false;
    for (int sent = 0; sent < 2000 && !dropped; ++sent) dropped = !greedy.send(batch);
    EXPECT_TRUE(dropped) << "2,000,000 requests sent and the connection kept";
    EXPECT_EQ(state()["state"]["state"], "disconnected");
}

// Whatever the engine's account started (a child of the engine's, one that outlived it) ends
// with the engine: nothing of that account runs once the user has disconnected.
// A user who leaves polkit's question with an agent nobody answers (pkttyagent on a terminal no
// one types into) holds only that question: another user's start and stop, and root's, are
// answered meanwhile, and the same user's next request is refused at once.
TEST_F(EngineServiceLinux, AnAgentNobodyAnswersHoldsOnlyItsOwnUser) {
    if (access("/usr/bin/pkttyagent", X_OK) != 0 || access("/usr/bin/script", X_OK) != 0)
        GTEST_SKIP() << "needs pkttyagent (polkitd) and script (util-linux)";
    const fs::path marks = dir.path() / "marks";
    const fs::path asking = marks / "ask.sh";
    const fs::path terminal = marks / "terminal";
    // The agent registers for the very process that then becomes the probe and asks to start.
    write_file(asking,
               "#!/bin/sh\nmkfifo " + (marks / "registered").string() +
                   "\npkttyagent --process $$ --notify-fd 5 5>" + (marks / "registered").string() +
                   " &\ncat " + (marks / "registered").string() + " >/dev/null\nexec " +
                   CORVANE_SERVICE_PROBE + " " + socket().string() + " start '" + config + "'\n");
    fs::permissions(asking, fs::perms(0755));
    // Its terminal's input is a pipe nobody writes to; what it shows goes to a file.
    const std::string line = "sleep 600 | setpriv --reuid " + std::string(kRefused) + " --regid " +
                             kRefused +
                             " --clear-groups env -i PATH=/usr/bin:/bin DBUS_SYSTEM_BUS_ADDRESS=" +
                             std::getenv("DBUS_SYSTEM_BUS_ADDRESS") + " script -q -f -c " +
                             asking.string() + " " + terminal.string() + " >/dev/null 2>&1";
    pid_t asker = 0;
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ASSERT_EQ(posix_spawn(&asker, argv[0], nullptr, &attributes, const_cast<char**>(argv), environ),
              0);
    posix_spawnattr_destroy(&attributes);
    const auto end_asker = [&] {
        kill(-asker, SIGKILL);
        run_output("pkill -KILL -u " + std::string(kRefused));
        waitpid(asker, nullptr, 0);
    };
    const bool asked = eventually([&] {
        return fs::exists(terminal) &&
               read_file(terminal).find("Authenticating as") != std::string::npos;
    });
    if (!asked) {
        end_asker();
        FAIL() << "polkit never asked the agent: " << read_file(terminal);
    }

    EXPECT_EQ(probe(kRefused, "start", config), std::string("error ") + kConnectionBusy);
    EXPECT_EQ(probe(kGrantedA, "start", config), "ok connected ");
    EXPECT_EQ(probe(kGrantedA, "stop"), "ok disconnected ");
    EXPECT_EQ(probe(kGrantedA, "start", config), "ok connected ");
    EXPECT_EQ(probe("root", "stop"), "ok disconnected ");
    EXPECT_TRUE(engine_gone());
    // Still asking: nothing answered the question, and nothing waited on it.
    EXPECT_EQ(waitpid(asker, nullptr, WNOHANG), 0);
    end_asker();
}

TEST_F(EngineServiceLinux, EveryProcessOfTheEnginesUserEndsAtStop) {
    EXPECT_EQ(probe(kGrantedA, "start", config), "ok connected ");
    run_output(
        "setpriv --reuid corvane-engine --regid corvane-engine --clear-groups setsid -f "
        "/bin/sleep 600 </dev/null >/dev/null 2>&1");
    ASSERT_TRUE(eventually([&] { return run_output("pgrep -u corvane-engine -x sleep") != ""; }));
    EXPECT_EQ(probe(kGrantedA, "stop"), "ok disconnected ");
    EXPECT_TRUE(engine_gone());
    EXPECT_TRUE(eventually([&] { return run_output("pgrep -u corvane-engine") == ""; }))
        << run_output("pgrep -a -u corvane-engine");
}

TEST_F(EngineServiceLinux, TheEngineRunsNothingElseAndWritesOnlyItsFolder) {
    expect_engine_confined();
}

// Where the kernel has no Landlock the same holds through a mount namespace of the engine's own,
// every mount read-only but its folder, and a filter that lets no exec through after its own;
// none of it reaches the service's mounts.
TEST_F(EngineServiceLinux, WithoutLandlockTheEngineIsHeldAsWell) {
    stop_service();
    setenv("CORVANE_TEST_WITHOUT_LANDLOCK", "1", 1);
    start_service();
    unsetenv("CORVANE_TEST_WITHOUT_LANDLOCK");
    expect_engine_confined();
    EXPECT_EQ(read_file("/proc/self/mountinfo").find(" " + (dir.path() / "engine").string() + " "),
              std::string::npos);
}

// As its unit runs it: a service manager that keeps the service from making mounts of its own
// (no CAP_SYS_ADMIN in its bounding set) and holds it in read-only mounts but for its folders
// (ProtectSystem=strict with ReadWritePaths). Without Landlock the engine is then held by those
// mounts and its filter.
TEST_F(EngineServiceLinux, WithoutLandlockUnderItsUnitTheEngineIsHeldAsWell) {
    stop_service();
    std::string writable;
    for (const char* folder : {"run", "state", "engine"}) {
        const std::string path = (dir.path() / folder).string();
        fs::create_directories(path);
        writable +=
            " && mount --bind " + path + " " + path + " && mount -o remount,bind,rw " + path;
    }
    const std::string unit =
        "awk '{print $5}' /proc/self/mountinfo | while read -r point; do "
        "mount -o remount,bind,ro \"$point\" 2>/dev/null; done; true" +
        writable + " && exec setpriv --bounding-set -sys_admin -- \"$@\"";
    setenv("CORVANE_TEST_WITHOUT_LANDLOCK", "1", 1);
    start_service({"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                   unit, "unit"});
    unsetenv("CORVANE_TEST_WITHOUT_LANDLOCK");
    expect_engine_confined();
}

}  // namespace
}  // namespace corvane
