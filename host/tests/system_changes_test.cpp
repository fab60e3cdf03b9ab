// Sleep, resume and network changes as this machine's layer hears them, from real sources: a
// private system bus on which the test owns logind's name and sends PrepareForSleep, and a
// network namespace of the test's own whose links and routes it changes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/connection/owning_connection.h"
#include "fake_platform.h"
#include "platform/platform.h"

namespace corvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// A child process with its standard input and output on pipes.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv) {
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], 0);
            dup2(output[1], 1);
            std::vector<char*> args;
            for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(input[0]);
        close(output[1]);
        input_ = input[1];
        output_ = output[0];
    }
    ~Child() {
        close(input_);
        close(output_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The next line it prints, or nothing when none comes within `limit`.
    std::optional<std::string> line_within(std::chrono::milliseconds limit) {
        while (true) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd readable{output_, POLLIN, 0};
            if (poll(&readable, 1, static_cast<int>(limit.count())) <= 0)
                return std::nullopt;
            char chunk[256];
            const ssize_t size = read(output_, chunk, sizeof(chunk));
            if (size <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(size));
        }
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
};

bool command_works(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// One change of the namespace and whether the listener should call it a change of network.
struct Step {
    const char* command;
    bool change;
};

TEST(NetworkChanges, LinksAndDefaultRoutesAreChangesTheEnginesTunnelIsNot) {
    if (!command_works("unshare -n true"))
        GTEST_SKIP() << "no network namespaces here (unshare -n needs CAP_SYS_ADMIN)";
    Child probe({"unshare", "-n", CORVANE_NETWORK_PROBE});
    ASSERT_EQ(probe.line_within(5s), "ready");
    const std::string inside = "nsenter -t " + std::to_string(probe.pid()) + " -n ";

    // veth, not dummy: this kernel may lack the dummy driver, and a veth pair is the nearer
    // thing to a real interface anyway.
    const Step steps[] = {
        {"ip link add c0 type veth peer name c1", true},
        // The engine's tunnel: its device, its routes, its own routing table.
        {"ip tuntap add dev t0 mode tun", false},
        {"ip link set t0 up", false},
        {"ip route add default dev t0 metric 10", false},
        {"ip link set c0 up", true},
        {"ip addr add 10.9.0.2/24 dev c0", false},
        {"ip route add default via 10.9.0.1 dev c0 onlink table 2022", false},
        {"ip route add 10.10.0.0/16 via 10.9.0.1 dev c0 onlink", false},
        {"ip route add default via 10.9.0.1 dev c0 onlink", true},
        // The same route again is no change.
        {"ip route replace default via 10.9.0.1 dev c0 onlink", false},
        {"ip route del default via 10.9.0.1 dev c0", true},
        {"ip link del t0", false},
        {"ip link del c0", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        ASSERT_TRUE(command_works(inside + step.command));
        if (step.change) {
            EXPECT_EQ(probe.line_within(5s), "changed");
            // One step may be several changes (both ends of a pair): all of them before the next.
            while (probe.line_within(300ms)) {
            }
        } else {
            EXPECT_EQ(probe.line_within(500ms), std::nullopt);
        }
    }
}

// A system bus of the test's own, named for this process by DBUS_SYSTEM_BUS_ADDRESS.
constexpr const char* kSystemBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@SOCKET@</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Another client of that bus: logind, or someone pretending to be.
class BusClient {
  public:
    explicit BusClient(const std::string& address) {
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    ~BusClient() {
        if (bus_ != nullptr) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
    }
    bool connected() const { return bus_ != nullptr; }
    bool own_logind_name() {
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply == nullptr)
            return false;
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        return answer == 1;  // the primary owner
    }
    void prepare_for_sleep(bool before_sleep) {
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PrepareForSleep",
                                      g_variant_new("(b)", before_sleep), nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

  private:
    GDBusConnection* bus_ = nullptr;
};

// What a listener heard, in order.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SystemChange> changes;

    void operator()(SystemChange change) {
        std::lock_guard lock(mutex);
        changes.push_back(change);
        changed.notify_all();
    }
    std::vector<SystemChange> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 5s, [&] { return changes.size() >= count; });
        return changes;
    }
};

class PrivateSystemBus : public testing::Test {
  protected:
    void SetUp() override {
        if (!command_works("command -v dbus-daemon"))
            GTEST_SKIP() << "no dbus-daemon";
        const fs::path socket = temp.path() / "system_bus_socket";
        std::string config = kSystemBusConfig;
        config.replace(config.find("@SOCKET@"), 8, socket.string());
        write_file(temp.path() / "system.conf", config);
        daemon.emplace(std::vector<std::string>{
            "dbus-daemon", "--nofork", "--config-file=" + (temp.path() / "system.conf").string()});
        ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
        address = "unix:path=" + socket.string();
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

    TempDir temp;
    std::optional<Child> daemon;
    std::string address;
};

TEST_F(PrivateSystemBus, LogindsSleepAndResumeAreHeardAndNobodyElsesAre) {
    Heard heard;
    std::unique_ptr<PowerEvents> events = make_power_events();
    ASSERT_TRUE(events->start([&heard](SystemChange change) { heard(change); }).ok());

    BusClient impostor(address);
    BusClient logind(address);
    ASSERT_TRUE(impostor.connected() && logind.connected());
    ASSERT_TRUE(logind.own_logind_name());
    // Only the owner of logind's name speaks for logind.
    impostor.prepare_for_sleep(true);
    logind.prepare_for_sleep(true);
    logind.prepare_for_sleep(false);
    EXPECT_EQ(heard.wait_for(2), (std::vector{SystemChange::Suspending, SystemChange::Resumed}));
}

TEST(PowerEvents, WithoutASystemBusTheStartFailsWithTheSystemsText) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvane-bus", 1);
    std::unique_ptr<PowerEvents> events = make_power_events();
    const Result<void> started = events->start([](SystemChange) {});
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_FALSE(started.ok());
    EXPECT_FALSE(started.error().empty());
}

// The resume, as logind sends it, reaching the connection's check: a broken tunnel gets a new
// engine.
TEST_F(PrivateSystemBus, ResumeOnTheBusReachesTheConnectionsCheck) {
    FakeEngineWorld world;
    struct SecondEnginePasses : TunnelProbe {
        explicit SecondEnginePasses(FakeLauncher& launcher) : launcher(launcher) {}
        bool passes() override { return launcher.calls.size() >= 2; }
        FakeLauncher& launcher;
    } probe(world.launcher);
    world.connection.set_tunnel_probe(&probe, {50ms, 200ms, 50ms, 3000ms});
    world.connection.open();
    std::promise<Result<std::string>> started;
    ASSERT_TRUE(world.connection
                    .request_start(R"({"outbounds":[]})",
                                   [&](const Result<std::string>& r) { started.set_value(r); })
                    .ok());
    ASSERT_TRUE(started.get_future().get().ok());

    std::unique_ptr<PowerEvents> events = make_power_events();
    ASSERT_TRUE(
        events->start([&world](SystemChange change) { world.connection.notice(change); }).ok());
    BusClient logind(address);
    ASSERT_TRUE(logind.own_logind_name());
    logind.prepare_for_sleep(true);
    logind.prepare_for_sleep(false);
    EXPECT_TRUE(eventually([&] { return world.launcher.calls.size() == 2; }));
    EXPECT_TRUE(
        eventually([&] { return world.connection.state().phase == ConnectionPhase::Connected; }));
    world.connection.shutdown();
}

}  // namespace
}  // namespace corvane
