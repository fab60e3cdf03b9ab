// The check after a resume against real engines: the stand-in engine launched through the real
// Linux layer, asked for the delay on its control line, which it measures with a real request to
// a loopback target of the test's own. An engine switched to pass no traffic is replaced by the
// program, and the new one passes; a healthy one is left alone.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/connection/owning_connection.h"
#include "core/engine/controller.h"
#include "test_support.h"

namespace corvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Answers every request on a loopback port with 204, as the probe address does.
class LoopbackTarget {
  public:
    LoopbackTarget() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t size = sizeof(address);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        listen(fd_, 16);
        thread_ = std::thread([this] {
            while (true) {
                const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0 || stopping_)
                    break;
                char request[1024];
                (void)!read(client, request, sizeof(request));
                const char answer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
                (void)!write(client, answer, sizeof(answer) - 1);
                close(client);
            }
        });
    }
    ~LoopbackTarget() {
        stopping_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/generate_204";
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Waits up to `limit` for what a real engine's restart brings about.
template <class Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class RealEngineRecovery : public testing::Test {
  protected:
    RealEngineRecovery() {
        folders.roaming = temp.path() / "data";
        folders.resources = temp.path() / "res";
        folders.executable = temp.path() / "exe";
        const fs::path engine_path = temp.path() / "res/binaries/sing-box-x86_64-unknown-linux-gnu";
        fs::create_directories(engine_path.parent_path());
        fs::copy_file(CORVANE_STAND_IN_ENGINE, engine_path);
        connection.set_tunnel_probe(nullptr, {200ms, 1500ms, 200ms, 3000ms});
        connection.set_listener([this](const ConnectionState& state) {
            std::lock_guard lock(mutex);
            heard.push_back(state);
        });
        connection.open();
    }
    ~RealEngineRecovery() override {
        connection.shutdown();
        (void)engine.stop();
    }

    void connect() {
        const nlohmann::json config = {
            {"outbounds",
             {{{"type", "vless"}, {"tag", "proxy"}, {"server", "127.0.0.1"}, {"server_port", 9}}}},
            {"stand_in", {{"block_file", block_file.string()}}}};
        std::promise<Result<std::string>> answered;
        ASSERT_TRUE(connection
                        .request_start(config.dump(),
                                       [&](const Result<std::string>& r) { answered.set_value(r); })
                        .ok());
        const Result<std::string> started = answered.get_future().get();
        ASSERT_TRUE(started.ok()) << started.error();
        ASSERT_TRUE(within(10s, [&] { return connection.state().latency_ms.has_value(); }));
    }
    std::uint32_t engine_pid() {
        const fs::path pid_file =
            folders.roaming.value() / "com.halvorn.corvane/config/singbox.pid";
        return static_cast<std::uint32_t>(std::stoul(read_file(pid_file)));
    }
    std::size_t delays_asked() {
        const Result<std::vector<EngineLogLine>> log = connection.engine_log(std::nullopt);
        if (!log.ok())
            return 0;
        const std::vector<EngineLogLine>& lines = log.value();
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(),
            [](const auto& l) { return l.text.find("[api] delay") != std::string::npos; }));
    }
    std::vector<ConnectionState> heard_since(std::size_t from) {
        std::lock_guard lock(mutex);
        return {heard.begin() + static_cast<std::ptrdiff_t>(from), heard.end()};
    }
    std::size_t heard_count() {
        std::lock_guard lock(mutex);
        return heard.size();
    }

    TempDir temp;
    FixedFolders folders;
    // The launch script runs directly, as for root: no elevation program is involved.
    NativePlatform platform = make_native_platform({true, ""});
    EngineController engine{
        {folders, *platform.launcher, *platform.process_control, platform.engine_names}};
    LoopbackTarget target;
    // The periodic delay only once right after connecting: every other one is the check's.
    OwningConnection connection{engine, platform.loopback_http.get(), wall_clock_ms,
                                ConnectionTiming{50ms, 3600s, {}}, target.url()};
    fs::path block_file = temp.path() / "block";
    std::mutex mutex;
    std::vector<ConnectionState> heard;
};

TEST_F(RealEngineRecovery, AnEngineThatStoppedPassingTrafficIsReplacedAndTheNewOnePasses) {
    connect();
    const std::uint32_t first = engine_pid();
    const std::int64_t since = connection.state().since_ms;
    const std::size_t before = heard_count();
    // The first engine's network went away while the machine slept.
    write_file(block_file, std::to_string(first) + "\n");
    connection.notice(SystemChange::Suspending);
    connection.notice(SystemChange::Resumed);

    ASSERT_TRUE(within(20s, [&] {
        const std::vector<ConnectionState> states = heard_since(before);
        return !states.empty() && states.back().phase == ConnectionPhase::Connected &&
               engine_pid() != first;
    }));
    const std::vector<ConnectionState> states = heard_since(before);
    EXPECT_EQ(states.front().phase, ConnectionPhase::Connecting);
    EXPECT_EQ(states.front().reason, "Восстановление подключения…");
    EXPECT_EQ(states.front().since_ms, since);
    EXPECT_EQ(connection.state().since_ms, since);
    EXPECT_EQ(connection.state().error, std::nullopt);
    EXPECT_FALSE(platform.process_control->start_time(first));
    // The new engine carries traffic through the same configuration.
    EXPECT_TRUE(connection.check_tunnel().ok());
}

TEST_F(RealEngineRecovery, AHealthyEngineIsLeftAlone) {
    connect();
    const std::uint32_t first = engine_pid();
    const std::size_t before = heard_count();
    const std::size_t delays = delays_asked();
    connection.notice(SystemChange::NetworkChanged);
    ASSERT_TRUE(within(10s, [&] { return delays_asked() > delays; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(engine_pid(), first);
    EXPECT_EQ(heard_since(before), std::vector<ConnectionState>{});
}

}  // namespace
}  // namespace corvane
