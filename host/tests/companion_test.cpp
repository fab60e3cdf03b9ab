// The development companion: who it answers, what it refuses, and the engine calls behind it,
// over stand-ins for the OS.

#include "companion/companion.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "companion/loopback_server.h"

#include <nlohmann/json.hpp>

#include "fake_platform.h"

namespace corvane::companion {
namespace {

using nlohmann::json;
using namespace testing_support;

// One of the two origins that are let in; the other names the same port by host name.
constexpr const char* kDevOrigin = "http://127.0.0.1:1420";
// Written without spaces so that the stored file can be compared with it byte for byte.
constexpr const char* kConfig = R"({"outbounds":[{"type":"direct"}]})";

// Builds a request without going through the parser, so header names are given here in the lower
// case used for lookups. The last field, the query, stays empty; the log test fills it in
// afterwards.
HttpRequest request(std::string method, std::string path,
                    std::map<std::string, std::string> headers, std::string body = "") {
    return {std::move(method), std::move(path), std::move(headers), std::move(body), {}};
}

// These tests call the handler directly, with no socket involved. Engine, launcher and folders
// come from the same fake world as in the command tests.
class CompanionTest : public testing::Test, protected FakeEngineWorld {
  protected:
    CompanionTest() { connection.open(); }

    Companion companion{connection};
};

TEST_F(CompanionTest, TheDevelopmentPageConnectsReadsTheStatusAndDisconnects) {
    // The second origin starts from the disconnected state that the first pass left behind, so the
    // whole cycle also runs twice on one connection.
    for (const char* origin : {"http://127.0.0.1:1420", "http://localhost:1420"}) {
        SCOPED_TRACE(origin);
        HttpResponse connected = companion.handle(
            request("POST", "/connect", {{"origin", origin}, {"content-type", "application/json"}},
                    kConfig));
        EXPECT_EQ(connected.status, 200);
        EXPECT_EQ(json::parse(connected.body), json({{"message", "Connected"}}));
        // The reply names the origin that asked, not a fixed one or a wildcard. Looking up an
        // absent header this way yields an empty string, so a missing header fails the comparison.
        EXPECT_EQ(connected.headers["Access-Control-Allow-Origin"], origin);
        EXPECT_EQ(read_file(config_dir() / "singbox.json"), kConfig);

        HttpResponse status = companion.handle(request("GET", "/status", {{"origin", origin}}));
        EXPECT_EQ(json::parse(status.body), json({{"connected", true}}));

        HttpResponse disconnected =
            companion.handle(request("POST", "/disconnect", {{"origin", origin}}));
        EXPECT_EQ(disconnected.status, 200);
        EXPECT_EQ(json::parse(disconnected.body), json({{"message", "Disconnected"}}));
        // Asked again after the disconnect, so the answer has to follow the connection and cannot
        // be left over from the earlier request.
        status = companion.handle(request("GET", "/status", {{"origin", origin}}));
        EXPECT_EQ(json::parse(status.body), json({{"connected", false}}));
    }
}

TEST_F(CompanionTest, StateIsTheSameObjectThePageIsShown) {
    HttpResponse state = companion.handle(request("GET", "/state", {{"origin", kDevOrigin}}));
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.headers["Access-Control-Allow-Origin"], kDevOrigin);
    // The same seven keys and values that get_connection_state gives the page. Comparing whole
    // objects makes a key added to or dropped from one side show up here.
    EXPECT_EQ(json::parse(state.body), json({{"state", "disconnected"},
                                             {"since", 7000000},
                                             {"error", nullptr},
                                             {"latencyMs", nullptr},
                                             {"reachable", true},
                                             {"reason", nullptr},
                                             {"blocking", false}}));

    companion.handle(request("POST", "/connect",
                             {{"origin", kDevOrigin}, {"content-type", "application/json"}},
                             kConfig));
    state = companion.handle(request("GET", "/state", {{"origin", kDevOrigin}}));
    // The fake engine 4000 started 5000 s after the epoch.
    EXPECT_EQ(json::parse(state.body), json({{"state", "connected"},
                                             {"since", 5000000},
                                             {"error", nullptr},
                                             {"latencyMs", nullptr},
                                             {"reachable", true},
                                             {"reason", nullptr},
                                             {"blocking", false}}));

    // The path exists but only for reading, so an allowed page gets 405 here, while a foreign
    // origin gets 403 below for a request that is otherwise correct.
    EXPECT_EQ(companion.handle(request("POST", "/state", {{"origin", kDevOrigin}})).status, 405);
    EXPECT_EQ(
        companion.handle(request("GET", "/state", {{"origin", "https://evil.example"}})).status,
        403);
}

TEST_F(CompanionTest, TheStateIsAnsweredWhileAConnectWaitsForTheElevationPrompt) {
    std::promise<void> answered_prompt;
    std::shared_future<void> answer = answered_prompt.get_future().share();
    std::promise<void> prompting;
    // The launcher runs this hook while the connect is under way, which holds the start halfway
    // for as long as the test wants. The first promise may be fulfilled only once, so the hook
    // must not run a second time.
    launcher.prompt = [&] {
        prompting.set_value();
        answer.wait();
    };
    // The launch policy matters: a deferred task would not begin until its result was asked for,
    // and the wait for the prompt below would never end.
    auto connecting = std::async(std::launch::async, [&] {
        return companion.handle(
            request("POST", "/connect",
                    {{"origin", kDevOrigin}, {"content-type", "application/json"}}, kConfig));
    });
    // Returns once the connect has reached the prompt, so the state is asked for in the middle of
    // the start and not before it.
    prompting.get_future().wait();
    // The answer comes from the last state; it does not wait for the prompt. (The limit only
    // keeps a broken build from hanging the suite.)
    auto state = std::async(std::launch::async, [&] {
        return companion.handle(request("GET", "/state", {{"origin", kDevOrigin}}));
    });
    ASSERT_EQ(state.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const HttpResponse reply = state.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body)["state"], "connecting");
    // Has to come before the connect's result is fetched, since that call cannot return while the
    // hook is still waiting.
    answered_prompt.set_value();
    EXPECT_EQ(connecting.get().status, 200);
}

TEST_F(CompanionTest, TheLogIsTheSameObjectThePageIsGiven) {
    // No connect comes first: the log is served from the file even when no engine has been
    // started.
    write_file(config_dir() / "engine.log", "INFO one\nWARN two\n");
    HttpResponse log = companion.handle(request("GET", "/log", {{"origin", kDevOrigin}}));
    EXPECT_EQ(log.status, 200);
    EXPECT_EQ(log.headers["Access-Control-Allow-Origin"], kDevOrigin);
    EXPECT_EQ(json::parse(log.body), json::parse(R"({"lines":[
        {"n":1,"level":"info","text":"INFO one"},{"n":2,"level":"warn","text":"WARN two"}]})"));
    HttpRequest after = request("GET", "/log", {{"origin", kDevOrigin}});
    after.query = "x=1&after=1";
    EXPECT_EQ(json::parse(companion.handle(after).body)["lines"].size(), 1u);
    after.query = "after=one";
    // A value that is not a number is refused. Treating it as absent would return the whole log
    // and hide the mistake.
    EXPECT_EQ(companion.handle(after).status, 400);
    EXPECT_EQ(companion.handle(request("POST", "/log", {{"origin", kDevOrigin}})).status, 405);
    EXPECT_EQ(companion.handle(request("GET", "/log", {{"origin", "https://evil.example"}})).status,
              403);
}

TEST_F(CompanionTest, ThePreflightIsAnsweredForTheDevelopmentPage) {
    // A browser sends this by itself before a cross-origin POST with a JSON body, and makes the
    // real request only if the answer allows it.
    HttpResponse response = companion.handle(
        request("OPTIONS", "/connect",
                {{"origin", kDevOrigin}, {"access-control-request-method", "POST"}}));
    EXPECT_EQ(response.status, 204);
    EXPECT_EQ(response.headers["Access-Control-Allow-Origin"], kDevOrigin);
    // Has to name this header, because a JSON content type is not among those a page may send
    // across origins without permission.
    EXPECT_EQ(response.headers["Access-Control-Allow-Headers"], "Content-Type");
    EXPECT_EQ(response.headers["Access-Control-Allow-Methods"], "GET, POST");
}

TEST_F(CompanionTest, AJsonMediaTypeWithParametersCounts) {
    HttpResponse response = companion.handle(request(
        "POST", "/connect",
        {{"origin", kDevOrigin}, {"content-type", "Application/JSON; charset=utf-8"}}, kConfig));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(engine.is_running());
}

TEST_F(CompanionTest, AFailedStartReportsTheControllersText) {
    // The same launcher failure as in the command tests. Here it becomes status 500, with the
    // controller's message passed on in the JSON body.
    launcher.exit_code = 1;
    HttpResponse response = companion.handle(
        request("POST", "/connect", {{"origin", kDevOrigin}, {"content-type", "application/json"}},
                kConfig));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(json::parse(response.body), json({{"message", kNeedAdminRights}}));
}

// The name is only shown when a check fails, so it can be a free sentence, unlike the names of
// generated test cases.
struct Refusal {
    const char* name;
    HttpRequest request;
    int status;
};

TEST_F(CompanionTest, RefusesEveryoneElseBeforeTouchingTheEngine) {
    const std::string json_type = "application/json";
    // The statuses show the order of the checks. The opaque origin also lacks a content type and
    // gets 403, so the origin is judged before the body type. A GET on the connect path has no
    // content type either and gets 405, so the method comes before it too.
    const Refusal refusals[] = {
        {"no origin (a tool, not a page)",
         request("POST", "/connect", {{"content-type", json_type}}, kConfig), 403},
        {"another web page",
         request("POST", "/connect",
                 {{"origin", "https://example.test"}, {"content-type", json_type}}, kConfig),
         403},
        {"the development port on another host",
         request("POST", "/connect",
                 {{"origin", "http://127.0.0.2:1420"}, {"content-type", json_type}}, kConfig),
         403},
        {"an opaque origin", request("POST", "/connect", {{"origin", "null"}}, kConfig), 403},
        {"the desktop program's origin",
         request("POST", "/connect", {{"origin", "corvane://app"}, {"content-type", json_type}},
                 kConfig),
         403},
        {"another page's preflight",
         request("OPTIONS", "/connect", {{"origin", "https://example.test"}}), 403},
        {"another page's disconnect",
         request("POST", "/disconnect", {{"origin", "https://example.test"}}), 403},
        {"a plain-text body, which a browser sends without a preflight",
         request("POST", "/connect", {{"origin", kDevOrigin}, {"content-type", "text/plain"}},
                 kConfig),
         415},
        {"a form body",
         request("POST", "/connect",
                 {{"origin", kDevOrigin}, {"content-type", "application/x-www-form-urlencoded"}},
                 kConfig),
         415},
        {"no content type", request("POST", "/connect", {{"origin", kDevOrigin}}, kConfig), 415},
        {"a JSON look-alike type",
         request("POST", "/connect",
                 {{"origin", kDevOrigin}, {"content-type", "application/jsonx"}}, kConfig),
         415},
        {"connect by GET", request("GET", "/connect", {{"origin", kDevOrigin}}), 405},
        {"status by POST", request("POST", "/status", {{"origin", kDevOrigin}}), 405},
        {"an unknown path", request("POST", "/run", {{"origin", kDevOrigin}}), 404},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        HttpResponse response = companion.handle(refusal.request);
        EXPECT_EQ(response.status, refusal.status);
        // Refusals carry a JSON message as well, so the page can read every answer in the same
        // way.
        EXPECT_TRUE(json::parse(response.body).contains("message"));
        if (refusal.status == 403) {
            // Without this header the browser keeps the answer from the page that asked. It is
            // checked only for 403, since the other refusals go to a permitted origin.
            EXPECT_FALSE(response.headers.contains("Access-Control-Allow-Origin"));
        }
    }
    // Checked once after all rows, so a single launch or written file from any of them fails the
    // test.
    EXPECT_TRUE(launcher.calls.empty());
    EXPECT_FALSE(fs::exists(config_dir() / "singbox.json"));
}

TEST(CompanionHttp, ReadsARequestHead) {
    // The head is passed without its closing blank line. The origin has two spaces before it and
    // one after it, and both ends have to be trimmed for the comparison below to hold.
    auto parsed = parse_head(
        "POST /connect?x=1 HTTP/1.1\r\nHost: 127.0.0.1:17421\r\nOrigin:  http://127.0.0.1:1420 "
        "\r\nContent-Length: 12");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed.value().method, "POST");
    // The path stops at the question mark, so routes can be compared exactly; the rest goes into
    // the query without the mark.
    EXPECT_EQ(parsed.value().path, "/connect");
    EXPECT_EQ(parsed.value().query, "x=1");
    EXPECT_EQ(parsed.value().header("origin"), "http://127.0.0.1:1420");
    // Reading the length is a separate step from parsing, so a caller has to check both results
    // before it reads a body.
    const auto length = body_length(parsed.value());
    ASSERT_TRUE(length.ok());
    EXPECT_EQ(length.value(), 12u);
}

TEST(CompanionHttp, RefusesWhatItCannotReadSafely) {
    // These fail in the parser itself: no request line, a full URL in place of a path, a header
    // without a colon, and a repeated origin.
    const char* heads[] = {
        "GARBAGE",
        "POST http://elsewhere/connect HTTP/1.1",
        "POST /connect HTTP/1.1\r\nno colon here",
        // Two origins: which one would count?
        "POST /connect HTTP/1.1\r\nOrigin: http://127.0.0.1:1420\r\nOrigin: https://example.test",
    };
    for (const char* head : heads) {
        SCOPED_TRACE(head);
        EXPECT_FALSE(parse_head(head).ok());
    }
    // These heads parse, and are refused only when the body length is asked for: a chunked body, a
    // number followed by letters, and a length that is too large.
    const char* bodies[] = {
        "POST /connect HTTP/1.1\r\nTransfer-Encoding: chunked",
        "POST /connect HTTP/1.1\r\nContent-Length: 12abc",
        "POST /connect HTTP/1.1\r\nContent-Length: 999999999",
    };
    for (const char* head : bodies) {
        SCOPED_TRACE(head);
        const auto parsed = parse_head(head);
        // Shows that the refusal that follows comes from the length and not from the parser.
        ASSERT_TRUE(parsed.ok());
        EXPECT_FALSE(body_length(parsed.value()).ok());
    }
}

TEST(CompanionHttp, TheReaderTakesARequestInPiecesOfAnySize) {
    const std::string bytes =
        "POST /connect HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n"
        "{\"a\":1}";
    // One byte at a time splits every line ending and the blank line across calls; five puts the
    // cuts in other places; the full size delivers head and body together.
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, bytes.size()}) {
        SCOPED_TRACE(piece);
        RequestReader reader;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            // The last piece may be shorter than the rest; substr cuts it off at the end of the
            // text.
            reader.feed(std::string_view(bytes).substr(at, piece));
        }
        ASSERT_EQ(reader.state(), RequestReader::State::done);
        EXPECT_EQ(reader.request().path, "/connect");
        // The body is exactly the seven bytes announced, so the reader is done when the last of
        // them arrives, without waiting for the connection to close.
        EXPECT_EQ(reader.request().body, "{\"a\":1}");
    }
    RequestReader endless;
    // Four bytes past the limit with no blank line in sight. The reader gives up here instead of
    // storing input without end.
    EXPECT_EQ(endless.feed(std::string(kMaxHeadBytes + 4, 'x')), RequestReader::State::refused);
    EXPECT_EQ(endless.refusal(), "request head too large");
}

// Real sockets on a free loopback port.
class CompanionServer : public testing::Test {
  protected:
    // Picks a port, starts the server on its own thread, then tries to connect until the server
    // accepts, so test bodies can connect at once. With 100 tries and 10 ms between them it waits
    // for about a second.
    CompanionServer() {
        // Set before the thread starts, because the thread reads it.
        port_ = free_port();
        server_ = std::thread([this] {
            (void)serve_loopback(
                port_,
                [](const HttpRequest&) {
                    // The status is left at its default, which the tests see as 200. Every request
                    // gets this same answer, so any other status must come from the server and not
                    // from the handler.
                    HttpResponse response;
                    response.body = "answered";
                    return response;
                },
                stop_);
        });
        // The connection that succeeds is not closed and occupies one of the server's places for
        // the rest of the test. The test of the last slots counts on it.
        for (int i = 0; i < 100 && connected_socket() < 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The order matters. The flag is set first, so that the server sees it once the extra
    // connection wakes it; the other way round it could go back to waiting. The join is required,
    // since destroying a thread that is still joinable ends the process.
    ~CompanionServer() override {
        stop_ = true;
        close(connected_socket());  // wakes the waiting accept
        server_.join();
    }

    // Binds with the port left at zero, which makes the system choose a free one, reads the choice
    // back, and releases it for the server to use.
    static int free_port() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        close(fd);
        // The port is stored in network byte order and has to be converted before it can be used
        // as a number.
        return ntohs(address.sin_port);
    }

    // Gives back a connected descriptor that the caller must close, or -1 when nothing is
    // listening yet, which is what the constructor's loop waits out.
    int connected_socket() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            // A failed attempt gives its descriptor back, so the polling loop does not pile them
            // up.
            close(fd);
            return -1;
        }
        return fd;
    }

    // Everything the server sends until it closes, or until `limit` passes without a byte.
    static std::string answer(int fd, std::chrono::seconds limit) {
        const timeval timeout{static_cast<time_t>(limit.count()), 0};
        // The limit applies to each receive call, not to the whole answer, so every byte that
        // arrives starts it again.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string received;
        char buffer[1024];
        ssize_t n = 0;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            received.append(buffer, static_cast<std::size_t>(n));
        // Zero means that the server closed the connection; a negative result means a timeout or
        // an error. The marker keeps an unfinished answer from passing as a complete or an empty
        // one.
        return n == 0 ? received : received + "<timed out>";
    }

    int port_ = 0;
    // Atomic because the test thread sets it while the server thread is running.
    std::atomic<bool> stop_{false};
    std::thread server_;
};

TEST_F(CompanionServer, AClientTricklingItsRequestDelaysNobodyAndIsCutOff) {
    const int trickler = connected_socket();
    ASSERT_GE(trickler, 0);
    // Lets the test end the sender early. At two seconds a byte, its 24-byte request would
    // otherwise take about 48 seconds.
    std::atomic<bool> trickling{true};
    std::thread slow([&] {
        // One byte every two seconds, as the outside tester's client did.
        const std::string request = "GET /status HTTP/1.1\r\n\r\n";
        for (std::size_t at = 0; at < request.size() && trickling; ++at) {
            // Once the server has closed the connection a send fails and the loop ends. The flag
            // suppresses SIGPIPE, which would by default end the whole test process.
            if (send(trickler, &request[at], 1, MSG_NOSIGNAL) != 1)
                break;
            // Two seconds of waiting in 20 steps of 100 ms, so clearing the flag is noticed within
            // about a tenth of a second.
            for (int i = 0; i < 20 && trickling; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // While it trickles, others are answered, each within the second the issue allows.
    for (int i = 0; i < 3; ++i) {
        const int quick = connected_socket();
        ASSERT_GE(quick, 0);
        const std::string request = "GET /status HTTP/1.1\r\nOrigin: x\r\n\r\n";
        ASSERT_EQ(send(quick, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        const std::string reply = answer(quick, std::chrono::seconds(1));
        close(quick);
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test.
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("\r\n\r\nanswered"), std::string::npos) << reply;
        // Spreads the three requests over several seconds, so they are answered at different
        // points of the slow one and not only at its beginning.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }

    // Its whole request is overdue: the connection is closed with no answer.
    EXPECT_EQ(answer(trickler, std::chrono::seconds(10)), "");
    // The sender is stopped and joined before its descriptor is closed. Closing first would let it
    // send on a number that the system may already have given to another socket.
    trickling = false;
    slow.join();
    close(trickler);
}

TEST_F(CompanionServer, TheLastSlotsAreKeptForControlRequests) {
    // Clients hold their connections without a word, as readers stuck behind a slow elevation
    // once did: with the one that saw the server start, 30 of the 32.
    std::vector<int> idle;
    // These descriptors are kept open and send nothing. The constructor's own connection makes up
    // the rest of the count, so changing that loop changes the number needed here.
    for (int i = 0; i < 29; ++i) idle.push_back(connected_socket());
    // A connect succeeds as soon as the system queues it, which can be before the server has
    // accepted it. The pause lets the server count all of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all accepted
    // Makes one full exchange on a new connection: send, read until the server closes, then close.
    // The place it took is free again for the next request.
    const auto ask = [&](const std::string& request) {
        const int fd = connected_socket();
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        const std::string reply = answer(fd, std::chrono::seconds(10));
        close(fd);
        return reply;
    };
    const std::string state = ask("GET /state HTTP/1.1\r\nOrigin: x\r\n\r\n");
    // A status read is turned away although places are left, so it cannot use up those kept back.
    EXPECT_EQ(state.rfind("HTTP/1.1 503 ", 0), 0u) << state;
    const std::string stop =
        ask("POST /disconnect HTTP/1.1\r\nOrigin: x\r\nContent-Length: 0\r\n\r\n");
    // The disconnect arrives with the same idle clients still connected and is served, so a stop
    // gets through when reads no longer do.
    EXPECT_EQ(stop.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << stop;
    for (const int fd : idle) close(fd);
}

}  // namespace
}  // namespace corvane::companion
