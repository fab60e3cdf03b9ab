// The engine's control line with real processes: the stand-in engine launched through the real
// Linux layer, asked over real loopback sockets whether it is ready and how long a request
// through it takes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/connection/owning_connection.h"
#include "core/engine/traffic_meter.h"
#include "test_support.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::FixedFolders;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A loopback listener that answers every request with `reply` (the probe's target, or a server
// for the HTTP client's own tests).
class LoopbackServer {
  public:
    // The port is left at zero, so the system picks a free one and getsockname reads it back. The
    // socket already listens before the thread starts, so a client may connect as soon as the
    // constructor returns: the backlog holds it until serve() accepts.
    explicit LoopbackServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
        listen(fd_, 16);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // serve() looks at the flag at least every 20 ms while idle. The descriptor is closed only
    // after the join, because the thread would otherwise poll a closed descriptor, or one the
    // system had already given to something else.
    ~LoopbackServer() {
        stopping_ = true;
        thread_.join();
        close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::string last_request() {
        std::lock_guard lock(mutex_);
        return last_request_;
    }

  private:
    void serve() {
        while (!stopping_) {
            pollfd waiting{fd_, POLLIN, 0};
            if (poll(&waiting, 1, 20) <= 0)
                continue;
            const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0)
                continue;
            std::string request;
            char buffer[4096];
            // Reads up to the blank line that ends the headers, which may take several recv calls.
            // A peer that closes early ends the loop too, and what came so far is still recorded
            // and answered.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(peer, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            {
                // Stored before the reply is sent, so a client that has its reply is sure to find
                // its own request in last_request().
                std::lock_guard lock(mutex_);
                last_request_ = request;
            }
            (void)send(peer, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            // The close is also what ends a reply that has neither a length nor chunks, such as
            // the HTTP/1.0 one below.
            close(peer);
        }
    }

    std::string reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::string last_request_;
    std::thread thread_;
};

TEST(LoopbackHttp, ReadsTheRepliesAServerSendsAndSaysWhyWhenNone) {
    NativePlatform platform = make_native_platform();
    LoopbackHttp& http = *platform.loopback_http;
    {
        // Content-Length is 5, so the body stops at "hello" and the bytes after it are dropped.
        LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more");
        const Result<HttpReply> reply =
            http.get(server.port(), "/a?b=c", {{"Authorization", "Bearer s"}}, 2s);
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(reply.value().status, 200);
        EXPECT_EQ(reply.value().body, "hello");
        const std::string request = server.last_request();
        EXPECT_EQ(request.rfind("GET /a?b=c HTTP/1.1\r\n", 0), 0u) << request;
        EXPECT_NE(request.find("\r\nAuthorization: Bearer s\r\n"), std::string::npos) << request;
    }
    {
        // The chunks of 3 and 2 bytes are joined to "abcde". A 504 is still a reply: get()
        // succeeds and the status carries the bad news.
        LoopbackServer server(
            "HTTP/1.1 504 Gateway Timeout\r\nTransfer-Encoding: "
            "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
        const Result<HttpReply> reply = http.get(server.port(), "/", {}, 2s);
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(reply.value().status, 504);
        EXPECT_EQ(reply.value().body, "abcde");
    }
    {
        LoopbackServer server("HTTP/1.0 200 OK\r\n\r\nuntil the close");
        EXPECT_EQ(http.get(server.port(), "/", {}, 2s).value().body, "until the close");
    }
    {
        LoopbackServer server("garbage");
        EXPECT_EQ(http.get(server.port(), "/", {}, 2s).error(), "not an HTTP reply");
    }
    // A port nobody listens on: the system's refusal.
    const Result<std::uint16_t> free = http.free_port();
    // The port was only found free and nothing listens on it, so the connect itself fails and the
    // system's own text comes back.
    ASSERT_TRUE(free.ok()) << free.error();
    EXPECT_GT(free.value(), 0);
    EXPECT_EQ(http.get(free.value(), "/", {}, 2s).error(), "Connection refused");
}

// A streamed reply read as it comes: the chunks' bytes handed on whole across chunk boundaries,
// and the ways a stream ends.
TEST(LoopbackHttp, StreamsABodyAsItComesAndSaysHowItEnded) {
    NativePlatform platform = make_native_platform();
    LoopbackHttp& http = *platform.loopback_http;
    // Every call gets a server of its own for one canned reply. The body is appended to, not
    // replaced, so a case that checks it must clear it first.
    const auto read_all = [&](const std::string& reply, std::string& body) {
        LoopbackServer server(reply);
        return http.stream(server.port(), "/traffic", {{"Authorization", "Bearer s"}}, 2s,
                           [&body](std::string_view bytes) {
                               body.append(bytes);
                               return true;
                           });
    };
    std::string body;
    // Chunk sizes are hexadecimal: 12 is 18 bytes, the 17 of the JSON object and its newline. The
    // second chunk carries an extension after its size, which must not end up in the body.
    Result<void> ended = read_all(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "12\r\n{\"up\":1,\"down\":2}\n\r\n4;ext=1\r\nabcd\r\n0\r\n\r\n",
        body);
    // Even an orderly end, the chunk of size zero, comes back as an error: a stream that is over
    // has no success value here, only a reason.
    EXPECT_EQ(ended.error(), "closed");
    EXPECT_EQ(body, "{\"up\":1,\"down\":2}\nabcd");
    body.clear();
    // With a status other than 200 the body is not handed on, so a caller never takes an error
    // page for data.
    EXPECT_EQ(read_all("HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\n{}", body).error(),
              "HTTP 401");
    EXPECT_EQ(body, "");
    EXPECT_EQ(read_all("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", body).error(),
              "the reply is not chunked properly");
    EXPECT_EQ(read_all("garbage and more", body).error(), "not an HTTP reply");

    // Nobody listening: the system's refusal.
    const Result<std::uint16_t> free = http.free_port();
    ASSERT_TRUE(free.ok());
    EXPECT_EQ(http.stream(free.value(), "/traffic", {}, 2s, [](std::string_view) { return true; })
                  .error(),
              "Connection refused");
}

// The service's listener writes here while the test may be reading, so both sides take the mutex
// for every access.
struct Heard {
    std::mutex mutex;
    std::vector<ConnectionState> states;
    // Whether the engine had said it started when the program first said "connected".
    std::optional<bool> engine_started_when_connected;
};

class ControlLineEngine : public testing::Test {
  protected:
    // The engine is copied under the file name the program looks for on this platform. As the copy
    // sits in the test's own temporary folder, its path also tells this test's processes from
    // those of other runs.
    ControlLineEngine() {
        folders.roaming = temp.path() / "data";
        folders.resources = temp.path() / "res";
        folders.executable = temp.path() / "exe";
        const fs::path engine_path =
            temp.path() / "res" / "binaries" / "sing-box-x86_64-unknown-linux-gnu";
        fs::create_directories(engine_path.parent_path());
        fs::copy_file(CORVANE_STAND_IN_ENGINE, engine_path);
    }
    // Ends the engine even when an ASSERT left the test early, and does so while the members the
    // service works with still exist. The service is empty if the test never called make().
    ~ControlLineEngine() override {
        if (service)
            service->stop_for_exit();
    }

    // Has to come before start(), which uses the service without checking that it is there. The
    // listener is set before open(), so no state goes unheard. Only the deadline test shortens
    // ready_limit; the others leave a slow machine 15 seconds.
    OwningConnection& make(std::chrono::milliseconds ready_limit = 15000ms) {
        manager.emplace(EngineEnvironment{folders, *platform.launcher, *platform.process_control,
                                          platform.engine_names});
        const std::string probe =
            "http://127.0.0.1:" + std::to_string(target.port()) + "/generate_204";
        service.emplace(*manager, platform.loopback_http.get(), wall_clock_ms,
                        ConnectionTiming{50ms, 100ms, {50ms, ready_limit}}, probe);
        service->set_listener([this](const ConnectionState& state) {
            std::lock_guard lock(heard.mutex);
            // Only the first Connected counts, and the log is read inside the callback: read any
            // later, it could hold a start line written after the program had already said it was
            // connected.
            if (state.phase == ConnectionPhase::Connected && !heard.engine_started_when_connected)
                heard.engine_started_when_connected =
                    read_file(config_dir() / "engine.log").find("(stand-in) started") !=
                    std::string::npos;
            heard.states.push_back(state);
        });
        service->open();
        return *service;
    }

    Result<std::string> start(const nlohmann::json& config) { return start_text(config.dump()); }
    // Turns the callback into a plain return value. A request refused at once never gets a
    // callback, so it must not be waited for. The callback refers to the local promise, and get()
    // keeps this function from returning until the answer has come.
    Result<std::string> start_text(const std::string& text) {
        std::promise<Result<std::string>> answered;
        auto answer = answered.get_future();
        const Result<void> queued = service->request_start(
            text, [&answered](const Result<std::string>& result) { answered.set_value(result); });
        if (!queued.ok())
            return fail(queued.error());
        EXPECT_EQ(answer.wait_for(30s), std::future_status::ready);
        return answer.get();
    }

    fs::path config_dir() const {
        return folders.roaming.value() / "com.halvorn.corvane" / "config";
    }

    // A configuration the stand-in serves: a SOCKS5 inbound on loopback (the delay goes through
    // it), the traffic's outbound naming a server, and the stand-in's switches.
    nlohmann::json config(const nlohmann::json& switches = nlohmann::json::object()) {
        // A fresh free port for each configuration, so engines of tests running side by side do
        // not meet on one inbound.
        const std::uint16_t socks = platform.loopback_http->free_port().value();
        // The direct outbound stands first, so only route.final makes "proxy" the one that carries
        // the traffic. That tag is what the traffic test later expects as the tunnel's name.
        return {
            {"inbounds", {{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", socks}}}},
            {"outbounds",
             {{{"type", "direct"}, {"tag", "direct"}},
              {{"type", "vless"}, {"tag", "proxy"}, {"server", "127.0.0.1"}, {"server_port", 9}}}},
            {"route", {{"final", "proxy"}}},
            {"stand_in", switches}};
    }

    ControlLineAccess line() const {
        // Read from the file written for the engine, because config() names no control line: its
        // port and secret are added by the program. Usable only after a start has written that
        // file.
        return control_line_of(read_file(config_dir() / "singbox.json")).value();
    }

    // The order matters on destruction, which runs from the bottom up: the service goes first,
    // then the manager, and only then the heard states, the target server, the platform and the
    // folders they use.
    TempDir temp;
    FixedFolders folders;
    NativePlatform platform = make_native_platform();
    LoopbackServer target{"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"};
    Heard heard;
    std::optional<EngineController> manager;
    std::optional<OwningConnection> service;
};

TEST_F(ControlLineEngine, ASlowEngineStaysConnectingUntilItAnswers) {
    make();
    // The delay of 1.5 s is far below the 15 s limit, so the start must succeed, but only after a
    // real wait.
    ASSERT_TRUE(start(config({{"start_delay_ms", 1500}})).ok());
    EXPECT_EQ(service->state().phase, ConnectionPhase::Connected);
    std::lock_guard lock(heard.mutex);
    // Comparing the optional with true fails in both bad cases: connected too early, and never
    // heard as connected.
    EXPECT_EQ(heard.engine_started_when_connected, true);
    EXPECT_EQ(heard.states.front().phase, ConnectionPhase::Connecting);
}

TEST_F(ControlLineEngine, AnEngineThatRefusesItsConfigurationGivesItsErrorLine) {
    make();
    const Result<std::string> result = start(
        config({{"refuse", "decode config at singbox.json: outbounds[1].flow: unknown field"}}));
    ASSERT_FALSE(result.ok());
    // The engine's own line is passed on whole, between the program's Russian prefix and a closing
    // full stop.
    const std::string expected =
        "sing-box не запустился: decode config at singbox.json: outbounds[1].flow: unknown field.";
    EXPECT_EQ(result.error(), expected);
    EXPECT_EQ(service->state().phase, ConnectionPhase::Disconnected);
    EXPECT_EQ(service->state().error, expected);
    EXPECT_FALSE(manager->is_running());

    // Not even JSON: the policy refuses it before any engine, and nothing of it is written.
    const Result<std::string> garbled = start_text("this is not JSON");
    ASSERT_FALSE(garbled.ok());
    EXPECT_EQ(garbled.error(), kConfigNotObject);
    EXPECT_EQ(service->state().error, kConfigNotObject);
    EXPECT_FALSE(manager->is_running());
    // The file still exists from the start before; it must not have been overwritten with the
    // refused text.
    EXPECT_NE(read_file(config_dir() / "singbox.json"), "this is not JSON");
}

TEST_F(ControlLineEngine, AnEngineThatNeverAnswersIsEndedAtTheDeadline) {
    // The limit of 1000 ms is also what the message reports, as 1 second. With "api" off the
    // process runs but gives no answer, so only the deadline can end the wait.
    make(1000ms);
    const Result<std::string> result = start(config({{"api", false}}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "sing-box не запустился: нет ответа за 1 с.");
    EXPECT_EQ(service->state().phase, ConnectionPhase::Disconnected);
    EXPECT_FALSE(manager->is_running());
    // Asks the system for processes with this engine and configuration, so the check does not rest
    // on the manager's own idea of what is running.
    EXPECT_TRUE(
        platform.process_control
            ->find_engines(temp.path() / "res" / "binaries" / "sing-box-x86_64-unknown-linux-gnu",
                           config_dir() / "singbox.json")
            .empty());
    std::lock_guard lock(heard.mutex);
    for (const ConnectionState& state : heard.states)
        EXPECT_NE(state.phase, ConnectionPhase::Connected);
}

// The figure is the engine's own, fetched through its proxy; three failures in a row make the
// tunnel unreachable, and one success clears it.
TEST_F(ControlLineEngine, TheDelayComesFromTheEngineAndReachableFollowsIt) {
    make();
    const fs::path block = temp.path() / "block";
    ASSERT_TRUE(start(config({{"delay_ms", 42}, {"block_file", block.string()}})).ok());
    ASSERT_TRUE(eventually([&] { return service->state().latency_ms == 42; }));
    // The request reached the test's own server, so the figure comes with a real fetch through the
    // proxy and is not merely read from the configuration.
    EXPECT_NE(target.last_request().find("GET /generate_204 HTTP/1.1"), std::string::npos);

    write_file(block, "");
    ASSERT_TRUE(eventually([&] { return !service->state().reachable; }));
    EXPECT_EQ(service->state().latency_ms, std::nullopt);
    EXPECT_EQ(service->state().phase, ConnectionPhase::Connected);
    {
        std::lock_guard lock(heard.mutex);
        // Counts the states that are connected and reachable but carry no figure: a missing delay
        // alone must not read as an unreachable tunnel.
        int failures_while_reachable = 0;
        for (const ConnectionState& state : heard.states)
            failures_while_reachable +=
                state.phase == ConnectionPhase::Connected && !state.latency_ms && state.reachable;
        EXPECT_GE(failures_while_reachable, 1);
    }
    fs::remove(block);
    ASSERT_TRUE(eventually([&] { return service->state().reachable; }));
    // Checked without waiting again: the success that makes the tunnel reachable must bring its
    // figure in the same state.
    EXPECT_EQ(service->state().latency_ms, 42);
    EXPECT_EQ(service->check_tunnel().value(), 42);
}

TEST_F(ControlLineEngine, TheControlLineAsksForItsSecretAndTheProgramAlwaysSendsIt) {
    make();
    ASSERT_TRUE(start(config()).ok()) << service->state().error.value_or("");
    // Waits for a first measurement, so that the log also holds requests the program sent on its
    // own before they are counted.
    ASSERT_TRUE(eventually([&] { return service->state().latency_ms.has_value(); }));
    const ControlLineAccess control = line();
    LoopbackHttp& http = *platform.loopback_http;
    EXPECT_EQ(http.get(control.port, "/version", {}, 2s).value().status, 401);
    EXPECT_EQ(
        http.get(control.port, "/version", {{"Authorization", "Bearer wrong"}}, 2s).value().status,
        401);
    EXPECT_EQ(
        http.get(control.port, "/version", {{"Authorization", "Bearer " + control.secret}}, 2s)
            .value()
            .status,
        200);
    // The engine logged every request: the two above are the only ones without the secret.
    const std::string log = read_file(config_dir() / "engine.log");
    // Exactly two refusals, the request with no header and the one with the wrong secret. A third
    // would mean that the program itself had sent a request without the right one.
    std::size_t refused = 0;
    for (std::size_t at = log.find("401"); at != std::string::npos; at = log.find("401", at + 1))
        ++refused;
    EXPECT_EQ(refused, 2u) << log;
    EXPECT_NE(log.find("GET /version 200"), std::string::npos) << log;
}

TEST_F(ControlLineEngine, TheLogIsTheUsersOwnAndReadBackInOrder) {
    make();
    ASSERT_TRUE(start(config()).ok()) << service->state().error.value_or("");
    const fs::path log = config_dir() / "engine.log";
    struct stat info {};
    ASSERT_EQ(stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, getuid());
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::vector<EngineLogLine> lines = service->engine_log(std::nullopt).value();
    // At least two lines are needed, or the loop below would compare nothing.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "INFO sing-box (stand-in) starting");
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].n, lines[i - 1].n + 1);

    // The next launch starts a fresh file; the last one is kept beside it.
    ASSERT_TRUE(start(config()).ok()) << service->state().error.value_or("");
    EXPECT_NE(read_file(config_dir() / "engine.log.1").find("(stand-in) started"),
              std::string::npos);
    // The list from the service has grown over the second launch, although the log file itself
    // started over.
    EXPECT_GT(service->engine_log(std::nullopt).value().size(), lines.size());
}

// What the meter reads off a real engine's line, the last figures first.
class HeardFigures {
  public:
    // The meter gets this object through std::ref, as the mutex makes it impossible to copy. It
    // must therefore outlive the meter, which is why the tests declare it first.
    void operator()(const TrafficFigures& figures) {
        std::lock_guard lock(mutex_);
        last_ = figures;
        ++heard_;
    }
    int heard() {
        std::lock_guard lock(mutex_);
        return heard_;
    }
    std::optional<TrafficFigures> last() {
        std::lock_guard lock(mutex_);
        return last_;
    }

  private:
    std::mutex mutex_;
    std::optional<TrafficFigures> last_;
    int heard_ = 0;
};

// A direct connection and one through the tunnel's outbound, as the engine lists them.
const nlohmann::json kTwoConnections = nlohmann::json::parse(R"([
    {"id":"d1","chains":["direct"],"upload":5,"download":50000},
    {"id":"t1","chains":["proxy"],"upload":700,"download":9000}])");

TEST_F(ControlLineEngine, TrafficIsReadOffTheEnginesLineTheTunnelsAloneInCombinedMode) {
    make();
    // The speeds and the connection totals are set apart from each other, so a mix-up would show:
    // 1000 and 8000 are speeds, while the tunnel's connection has 700 sent and 9000 received.
    ASSERT_TRUE(start(config({{"traffic", {{"up", 1000}, {"down", 8000}}},
                              {"connections", kTwoConnections}}))
                    .ok())
        << service->state().error.value_or("");
    const std::optional<TrafficSource> source = service->traffic_source();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->line, line());
    EXPECT_EQ(source->tunnel_tag, "proxy");

    HeardFigures combined;
    TrafficMeter meter(*platform.loopback_http, std::ref(combined), {200ms, 50ms, 400ms});
    meter.watch(source);
    // One copy of the figures is tested as a whole, so all three conditions hold for the same
    // report. Received is exactly 9000: the direct connection's 50000 must stay out.
    ASSERT_TRUE(eventually([&] {
        const auto last = combined.last();
        return last && last->up == 1000 && last->down >= 8000 && last->received == 9000;
    }));
    EXPECT_EQ(combined.last()->sent, 700);

    // Full mode: everything the engine carried.
    HeardFigures full;
    TrafficSource all = *source;
    // Now both connections count: 700 + 5 = 705 sent and 9000 + 50000 = 59000 received.
    all.count_all = true;
    TrafficMeter full_meter(*platform.loopback_http, std::ref(full), {200ms, 50ms, 400ms});
    full_meter.watch(all);
    ASSERT_TRUE(eventually([&] {
        const auto last = full.last();
        return last && last->sent >= 705 && last->received >= 59000;
    }));

    // Once disconnected there is nothing to read.
    service->stop_for_exit();
    EXPECT_FALSE(service->traffic_source());
}

TEST_F(ControlLineEngine, AStreamTheEngineEndsIsOpenedAgain) {
    make();
    ASSERT_TRUE(start(config({{"traffic", {{"up", 1}, {"down", 2}}}, {"traffic_lines", 1}})).ok())
        << service->state().error.value_or("");
    HeardFigures figures;
    TrafficMeter meter(*platform.loopback_http, std::ref(figures), {200ms, 20ms, 100ms});
    meter.watch(service->traffic_source());
    // Each stream's one line is heard, and the speed goes back to nothing while it is down.
    ASSERT_TRUE(eventually([&] { return meter.streams_opened() >= 3 && figures.heard() >= 4; }));
    meter.watch(std::nullopt);
    const std::string log = read_file(config_dir() / "engine.log");
    std::size_t streams = 0;
    // Counts the requests in the engine's own log, so the meter's count of its streams is
    // confirmed from the other end.
    for (std::size_t at = log.find("GET /traffic"); at != std::string::npos;
         at = log.find("GET /traffic", at + 1))
        ++streams;
    EXPECT_GE(streams, 3u) << log;
}

}  // namespace
}  // namespace corvane
