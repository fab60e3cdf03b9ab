// The block outside the tunnel with the real daemon, real polkit and real nftables, in a network
// namespace of the test's own (run through service/block-netns.sh). A veth pair leads to a peer
// namespace that stands for the internet (198.51.100.2, 2001:db8:1::2) and for the local network
// (192.168.77.2, fd77::2); each check connects to it as a test user or as the engine's user.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/connection/state.h"
#include "service/engine_service.h"
#include "test_support.h"

extern char** environ;

namespace corvane {
namespace {

using namespace testing_support;
using nlohmann::json;

// These are names of users that must exist on the machine, each with a group of the same name,
// because setpriv is given the name for both.
const char* const kGrantedA = "corvane-test-a";
const char* const kGrantedB = "corvane-test-b";
const char* const kEngine = "corvane-engine";
// The server script below has this number written out in its bind call, so the two must change
// together.
constexpr int kPort = 18099;

// The same addresses are typed again in the setup commands, which assign them to the peer's end of
// the pair.
const char* const kInternet4 = "198.51.100.2";
const char* const kInternet6 = "2001:db8:1::2";
const char* const kLocal4 = "192.168.77.2";
const char* const kLocal6 = "fd77::2";

// Runs the command through the shell and returns its standard output without trailing newlines.
// The exit status is ignored, and a pipe that cannot be opened gives an empty string, so callers
// judge by the text.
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

// Gives the command's exit code, or -1 when it did not exit normally, for example when a signal
// ended it.
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a program without waiting for it, so the caller has to reap it. posix_spawn does not
// search PATH, so the first argument must be a full path. The argv pointers refer to the strings
// in args, which outlive the call.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

void end(pid_t& pid) {
    // Guards against more than a failed spawn: kill with 0 would signal the test's own process
    // group, and with -1 nearly all processes on the machine. Resetting pid below makes a second
    // call harmless.
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Answers "ok" to every connection, on every address of its namespace, both families.
const char* const kServer =
    "import socket\n"
    "s = socket.socket(socket.AF_INET6)\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
    "s.bind(('::', 18099))\n"
    "s.listen(16)\n"
    "while True:\n"
    "    c, _ = s.accept()\n"
    "    c.sendall(b'ok')\n"
    "    c.close()\n";

// Prints exactly "ok" when the server's bytes arrive, and other text on a refusal or after three
// seconds without an answer, so dropped packets and rejected ones both count as unreachable.
const char* const kConnect =
    "import socket, sys\n"
    "try:\n"
    "    c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3)\n"
    "    print(c.recv(2).decode())\n"
    "except OSError as e:\n"
    "    print('refused', e)\n";

// The namespaces and the two servers are built once and shared through static members, while each
// test has its own folder and service process. The nftables table belongs to the shared namespace,
// so TearDown has to clear it before the next test.
class EngineServiceBlockLinux : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Returning here leaves peer_ at -1, which SetUp turns into a skip. The commands below
        // change the addresses of whatever namespace they run in, hence the demand for the
        // variable that marks one of its own.
        if (geteuid() != 0 || std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr ||
            std::getenv("CORVANE_OWN_NETNS") == nullptr) {
            return;
        }
        // This namespace: loopback, and one end of the pair; the other end in the peer's.
        peer_ = spawn({"/usr/bin/unshare", "-n", "/bin/sleep", "100000"});
        // unshare replaces itself with sleep in the same process, so the spawned pid keeps naming
        // the new namespace, and sleep keeps that namespace alive.
        const std::string ns = "/proc/" + std::to_string(peer_) + "/ns/net";
        // spawn returns before unshare has switched namespaces. Until the two links differ, the
        // path still names this namespace, and both ends of the pair would land here.
        ASSERT_TRUE(eventually([&] {
            return run_output("readlink " + ns) != run_output("readlink /proc/self/ns/net");
        }));
        const std::string in_peer = "nsenter --net=" + ns + " ";
        // The order matters: the pair must exist before its ends get addresses. The nodad flag
        // skips duplicate address detection, so the IPv6 addresses are usable at once.
        for (const std::string& command : {
                 std::string("ip link set lo up"),
                 "ip link add cvks0 type veth peer name cvks1 netns " + ns,
                 std::string("ip addr add 198.51.100.1/24 dev cvks0"),
                 std::string("ip addr add 192.168.77.1/24 dev cvks0"),
                 std::string("ip addr add 2001:db8:1::1/64 dev cvks0 nodad"),
                 std::string("ip addr add fd77::1/64 dev cvks0 nodad"),
                 std::string("ip link set cvks0 up"),
                 in_peer + "ip link set lo up",
                 in_peer + "ip addr add 198.51.100.2/24 dev cvks1",
                 in_peer + "ip addr add 192.168.77.2/24 dev cvks1",
                 in_peer + "ip addr add 2001:db8:1::2/64 dev cvks1 nodad",
                 in_peer + "ip addr add fd77::2/64 dev cvks1 nodad",
                 in_peer + "ip link set cvks1 up",
             }) {
            ASSERT_EQ(run(command), 0) << command;
        }
        peer_server_ =
            spawn({"/usr/bin/nsenter", "--net=" + ns, "/usr/bin/python3", "-c", kServer});
        local_server_ = spawn({"/usr/bin/python3", "-c", kServer});
        // The first address waits for the peer's server and the second for the local one; without
        // this, a slow start would look like a block.
        ASSERT_TRUE(eventually([] { return reach("root", kInternet4) && reach("root", "::1"); }));
    }

    static void TearDownTestSuite() {
        // The servers go before the process that stands for the peer namespace. After an early
        // return in the setup all three pids are -1 and nothing happens.
        end(peer_server_);
        end(local_server_);
        end(peer_);
    }

    void SetUp() override {
        if (peer_ <= 0)
            GTEST_SKIP() << "run through host/tests/service/block-netns.sh as root";
        fs::create_directories(dir.path() / "bin");
        // The probes run as other users, who must be able to pass through this folder to reach the
        // service's socket.
        fs::permissions(dir.path(), fs::perms(0755));
        fs::copy_file(CORVANE_STAND_IN_ENGINE, dir.path() / "bin" / "sing-box");
        fs::permissions(dir.path() / "bin", fs::perms(0755));
        start_service();
    }

    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp skipped, and then there is neither a service
        // nor a table to clear.
        if (IsSkipped())
            return;
        // The stop has to come while the service still runs to carry it out. Deleting the table
        // afterwards covers a test that failed with the block in place; the command's failure when
        // there is none is ignored.
        probe("root", "stop");
        stop_service();
        run("nft delete table inet corvane 2>/dev/null");
    }

    // Whether `user` gets the server's answer from `address`.
    static bool reach(const std::string& user, const std::string& address) {
        const std::string line = "setpriv --reuid " + user + " --regid " + user +
                                 " --clear-groups /usr/bin/python3 -c \"$CORVANE_CONNECT\" " +
                                 address + " " + std::to_string(kPort);
        // The script travels in an environment variable, so the shell expands it as a single
        // argument and its quotes and newlines need no escaping.
        setenv("CORVANE_CONNECT", kConnect, 1);
        return run_output(line + " 2>&1") == "ok";
    }

    void start_service() {
        service_ = spawn({CORVANE_ENGINE_SERVICE, "--socket", socket().string(), "--state-dir",
                          state_dir().string(), "--engine-dir", (dir.path() / "engine").string(),
                          "--engine", (dir.path() / "bin" / "sing-box").string()});
        ASSERT_GT(service_, 0);
        ASSERT_TRUE(eventually([&] { return fs::exists(socket()); }));
        // The socket's file may exist before the service answers, so a real reply beginning with
        // "ok " is awaited as well.
        ASSERT_TRUE(eventually([&] { return probe("root", "state").rfind("ok ", 0) == 0; }));
    }

    // SIGTERM asks the service to end in order, while SIGKILL gives it no chance to clean up.
    // Clearing service_ lets TearDown call this again without effect.
    void stop_service(int signal = SIGTERM) {
        if (service_ <= 0)
            return;
        kill(service_, signal);
        waitpid(service_, nullptr, 0);
        service_ = -1;
    }

    // Runs the probe program as the given user with an environment emptied except for PATH. The
    // rest argument goes into the shell line as it is, so callers quote it themselves; error
    // output is merged into the returned text.
    std::string probe(const std::string& user, const std::string& command,
                      const std::string& rest = {}) {
        return run_output("setpriv --reuid " + user + " --regid " + user +
                          " --clear-groups env -i PATH=/usr/bin:/bin " + CORVANE_SERVICE_PROBE +
                          " " + socket().string() + " " + command + " " + rest + " 2>&1");
    }
    std::string start_blocked(const char* lan) {
        // The single quotes hold the JSON together in the shell, so config must not contain one.
        return probe(kGrantedA, "start-blocked", "'" + config + "' " + lan);
    }

    json state() {
        // Asks as the second user, not the one who starts the engine in these tests, so the state
        // is also shown to be readable by someone else.
        const std::string text = run_output(
            "setpriv --reuid " + std::string(kGrantedB) + " --regid " + kGrantedB +
            " --clear-groups " + CORVANE_SERVICE_PROBE + " " + socket().string() + " state-json");
        return json::parse(text, nullptr, false);
    }

    pid_t engine_pid() {
        // The pattern is anchored to the start because the shell running pgrep has the same path
        // later in its own command line and would otherwise match too.
        const std::string pid =
            run_output("pgrep -f '^" + (dir.path() / "bin" / "sing-box").string() + " run -c'");
        // Several matches come as lines joined by newlines and give 0, the same as none, so
        // callers must check for a positive pid before they signal it.
        return pid.empty() || pid.find('\n') != std::string::npos ? 0 : std::stoi(pid);
    }

    bool table_present() { return run("nft list table inet corvane >/dev/null 2>&1") == 0; }

    // Everything the block is for, with the engine down.
    void expect_blocked(bool local_allowed) {
        EXPECT_FALSE(reach(kGrantedA, kInternet4));
        EXPECT_FALSE(reach(kGrantedA, kInternet6));
        EXPECT_FALSE(reach("root", kInternet4));
        // The engine's own user passes while root is refused just above: the exemption goes by
        // user, not by privilege, and lets the engine connect again while the block holds.
        EXPECT_TRUE(reach(kEngine, kInternet4));
        EXPECT_TRUE(reach(kEngine, kInternet6));
        EXPECT_TRUE(reach(kGrantedA, "127.0.0.1"));
        EXPECT_TRUE(reach(kGrantedA, "::1"));
        EXPECT_EQ(reach(kGrantedA, kLocal4), local_allowed);
        EXPECT_EQ(reach(kGrantedA, kLocal6), local_allowed);
    }
    void expect_open() {
        EXPECT_FALSE(table_present());
        EXPECT_TRUE(reach(kGrantedA, kInternet4));
        EXPECT_TRUE(reach(kGrantedA, kInternet6));
        EXPECT_TRUE(reach(kGrantedA, kLocal4));
    }

    void kill_engine() {
        const pid_t engine = engine_pid();
        ASSERT_GT(engine, 0);  // never kill(0): that is the test's own process group
        kill(engine, SIGKILL);
        // Waits until the service itself has noticed the death, so the checks that follow see its
        // reaction and not the moment before.
        ASSERT_TRUE(eventually([&] { return state()["state"] == "disconnected"; }));
    }

    fs::path socket() const { return dir.path() / "run" / "engine.sock"; }
    fs::path state_dir() const { return dir.path() / "state"; }

    TempDir dir;
    pid_t service_ = -1;
    const std::string config =
        R"({"inbounds":[{"type":"tun","interface_name":"cvtun0"}],"outbounds":[{"type":"direct"}]})";

    static inline pid_t peer_ = -1;
    static inline pid_t peer_server_ = -1;
    static inline pid_t local_server_ = -1;
};

TEST_F(EngineServiceBlockLinux, TheBlockHoldsWhileTheEngineIsDownAndADisconnectLiftsIt) {
    expect_open();
    EXPECT_EQ(start_blocked("lan"), "ok connected ");
    EXPECT_TRUE(table_present());
    EXPECT_EQ(state()["blocking"], true);
    kill_engine();
    EXPECT_EQ(state()["blocking"], true);
    expect_blocked(true);
    // Another user may not lift it; its starter's disconnect does.
    EXPECT_EQ(probe(kGrantedB, "end-block"), std::string("error ") + kNotAllowed);
    // The refused request must not have touched the rules on its way to the error.
    EXPECT_TRUE(table_present());
    EXPECT_EQ(probe(kGrantedA, "stop"), "ok disconnected ");
    EXPECT_EQ(state()["blocking"], false);
    expect_open();
}

TEST_F(EngineServiceBlockLinux, TheLocalNetworkOnlyWhenAllowedAndLiftingLeavesTheEngineAlone) {
    EXPECT_EQ(start_blocked("no-lan"), "ok connected ");
    kill_engine();
    expect_blocked(false);
    // A new start succeeds with the block still in place from the engine that died.
    EXPECT_EQ(start_blocked("no-lan"), "ok connected ");
    const pid_t engine = engine_pid();
    EXPECT_EQ(probe(kGrantedA, "end-block"), "ok connected ");
    // The same pid before and after shows that the engine was neither stopped nor restarted.
    EXPECT_EQ(engine_pid(), engine);
    expect_open();
}

TEST_F(EngineServiceBlockLinux, TheBlockHoldsAcrossTheServicesDeathAndIsTakenOverAtStart) {
    EXPECT_EQ(start_blocked("lan"), "ok connected ");
    // The service is killed before the engine, so nobody is left to react to the engine's end. The
    // rules live in the kernel and have to go on working with both processes gone.
    stop_service(SIGKILL);
    const pid_t engine = engine_pid();
    ASSERT_GT(engine, 0);
    kill(engine, SIGKILL);
    expect_blocked(true);
    // Changed behind the service's back: its start puts its own table back whole.
    ASSERT_EQ(run("nft flush chain inet corvane output"), 0);
    start_service();
    EXPECT_EQ(state()["blocking"], true);
    expect_blocked(true);
    // This is a new service process, yet it still refuses the second user and obeys the first, so
    // who started the block has outlived the old one.
    EXPECT_EQ(probe(kGrantedB, "stop"), std::string("error ") + kNotAllowed);
    EXPECT_EQ(probe(kGrantedA, "end-block"), "ok disconnected ");
    expect_open();
}

TEST_F(EngineServiceBlockLinux, QuitAndACombinedStartLiftTheBlock) {
    EXPECT_EQ(start_blocked("lan"), "ok connected ");
    // A start without a block choice replaces the blocked session and takes its table away.
    EXPECT_EQ(probe(kGrantedA, "start", "'" + config + "'"), "ok connected ");
    expect_open();
    EXPECT_EQ(start_blocked("lan"), "ok connected ");
    kill_engine();
    EXPECT_EQ(probe(kGrantedA, "quit"), "ok disconnected ");
    expect_open();
}

TEST_F(EngineServiceBlockLinux, TheBlockWithoutItsFileAndThePackagesRemovalLeaveNoTable) {
    EXPECT_EQ(start_blocked("lan"), "ok connected ");
    // Killed outright, the service leaves the engine, the table and its state folder behind for
    // the removal command to deal with.
    stop_service(SIGKILL);
    // The package's removal: the engine and the block go.
    EXPECT_EQ(run(std::string(CORVANE_ENGINE_SERVICE) + " --end-engine --state-dir " +
                  state_dir().string()),
              0);
    EXPECT_FALSE(fs::exists(state_dir() / "block.json"));
    expect_open();
    // A table the service no longer keeps (its file gone) is removed when it starts.
    ASSERT_EQ(run("nft add table inet corvane && nft add chain inet corvane output '{ type filter "
                  "hook output priority filter; policy drop; }'"),
              0);
    // The hand-made chain drops all output, loopback included, but the probes talk to the service
    // over its socket file, which these rules do not filter.
    start_service();
    EXPECT_EQ(state()["blocking"], false);
    expect_open();
    // And the package's own scripts remove one left by a daemon that could not run.
    ASSERT_EQ(run("nft add table inet corvane"), 0);
    // In a mount namespace where the machine's own state folder, if any, is an empty one.
    EXPECT_EQ(run(std::string("unshare -m --propagation private sh -c '[ ! -d /var/lib/corvane ] "
                              "|| mount -t tmpfs tmpfs /var/lib/corvane; sh ") +
                  CORVANE_POSTRM + " remove'"),
              0);
    // The service is still running here, so the table's absence is the script's doing and not that
    // of a restart.
    EXPECT_FALSE(table_present());
}

}  // namespace
}  // namespace corvane
