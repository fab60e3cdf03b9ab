// The engine service's rules over a stand-in connection and authority: who may start and stop,
// one engine on the machine, the configuration check before anything runs, and what a peer's bad
// lines get. No sockets: each session is fed bytes and its lines are collected.

#include "service/engine_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <set>

#include "core/engine/configuration_policy.h"
#include "core/engine/controller.h"
#include "test_support.h"

namespace corvane {
namespace {

using nlohmann::json;
using namespace testing_support;

// Connects and disconnects at once, telling the listener every change as the real one does.
struct FakeConnection : Connection {
    // Held across the whole of change(), the listener call included, so reports go out one at a
    // time and in order. It is not recursive: a listener that called change() again would
    // deadlock.
    std::mutex mutex;
    Listener listener;
    ConnectionState current;
    int starts = 0;
    int stops = 0;
    std::string last_config;
    // While set, request_start() reports Connecting, then Disconnected with this text, and hands
    // the same text to Done. It stays in force for later starts until a test resets it.
    std::optional<std::string> fail_start;
    // Makes open() report Connected with no start asked for, the way an engine left running by an
    // earlier service shows up; starts stays 0.
    bool adopt_on_open = false;
    // Stamp for each state, raised before use: the first change carries 1001, the next 1002, so no
    // two changes share a value.
    std::int64_t clock = 1000;

    void set_listener(Listener l) override { listener = std::move(l); }
    void open() override {
        if (adopt_on_open)
            change(ConnectionPhase::Connected);
    }
    Result<void> request_start(std::string config_json, Done done) override {
        ++starts;
        last_config = config_json;
        change(ConnectionPhase::Connecting);
        {
            std::lock_guard lock(mutex);
            log.push_back({next_n++, "info", "INFO started " + config_json});
            if (fail_start)
                log.push_back({next_n++, "error", "ERROR outbound/vless[proxy]: refused"});
        }
        if (fail_start) {
            change(ConnectionPhase::Disconnected, *fail_start);
            done(fail(*fail_start));
        } else {
            change(ConnectionPhase::Connected);
            done(std::string(kConnected));
        }
        return {};
    }
    void request_stop(Done done) override {
        ++stops;
        change(ConnectionPhase::Disconnecting);
        change(ConnectionPhase::Disconnected);
        done(std::string(kDisconnected));
    }
    void stop_for_exit() override {}
    void shutdown() override {}
    ConnectionState state() const override { return current; }
    Result<fs::path> config_dir() override { return fail("none"); }
    // Every launch's lines, numbered across launches as the real log numbers them.
    Result<std::vector<EngineLogLine>> engine_log(std::optional<std::int64_t> after) override {
        std::lock_guard lock(mutex);
        std::vector<EngineLogLine> lines = log;
        std::erase_if(lines,
                      [after](const EngineLogLine& line) { return after && line.n <= *after; });
        return lines;
    }
    // The service's own line to its engine, while one runs.
    std::optional<TrafficSource> traffic_source() const override {
        if (current.phase != ConnectionPhase::Connected)
            return std::nullopt;
        return TrafficSource{{40002, "5ec2e7"}, "proxy", false};
    }
    void forget_engine_log() override {
        std::lock_guard lock(mutex);
        log.clear();
    }
    std::vector<EngineLogLine> log;
    std::int64_t next_n = 1;

    void change(ConnectionPhase phase, std::optional<std::string> error = std::nullopt) {
        std::lock_guard lock(mutex);
        // The new state is stored before the listener runs, so a listener that asks state() sees
        // the same value it was handed.
        current = {phase, ++clock, std::move(error), std::nullopt};
        if (listener)
            listener(current);
    }
};

// Grants the users it lists; counts every question, so a test can tell it was asked first.
struct FakeAuthority : CallerAuthority {
    std::set<std::string> granted;
    std::atomic<int> asked{0};
    // While set, every question waits until the test opens the gate.
    std::mutex mutex;
    std::condition_variable changed;
    bool gated = false;
    // Users whose questions wait for the gate even while it is open for the rest: an
    // authentication agent nobody answers.
    std::set<std::string> held;

    bool may_control(const Caller& caller) override {
        ++asked;
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !gated && held.count(caller.user) == 0; });
        return caller.privileged || granted.count(caller.user) > 0;
    }
    void open_gate() {
        std::lock_guard lock(mutex);
        gated = false;
        held.clear();
        changed.notify_all();
    }
};

// The third value is the user id that the authority and the ownership rules go by, the last one
// the privileged flag. kAlice and kBob differ in user, so one can be granted and still not own the
// other's engine. The table uses the addresses of these constants to tell clients apart.
const Caller kAlice{100, 1, "1000", false};
const Caller kBob{101, 1, "1001", false};
const Caller kEve{102, 1, "1002", false};
const Caller kRoot{103, 1, "0", true};

// One client: what it sent and every line it was sent back.
class Client {
  public:
    // The callback may run on another thread than the test's, hence the lock and the wake-up for
    // reply(). json::parse throws on bad input, so a line from the service that is not JSON fails
    // loudly here.
    Client(EngineService& service, const Caller& caller)
        : session_(service.open_session(caller, [this](std::string line) {
              std::lock_guard lock(mutex_);
              lines_.push_back(json::parse(line));
              arrived_.notify_all();
          })) {}

    // Bytes go in as they are, with no newline added, so a test can feed part of a line. The
    // result is the session's own verdict: false means it takes no more.
    bool send(std::string_view bytes) { return session_->feed(bytes); }

    // The reply with this id (null: a refusal of an unreadable line), waited for up to 20 s: a
    // bound for a machine under load, not a measure.
    json reply(json id) {
        std::unique_lock lock(mutex_);
        json found;
        arrived_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const json& line : lines_) {
                if (line.contains("id") && line["id"] == id) {
                    found = line;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    json ask(std::int64_t id, const std::string& request, json extra = json::object()) {
        extra["id"] = id;
        extra["request"] = request;
        send(extra.dump() + "\n");
        return reply(id);
    }
    std::vector<json> events() {
        std::lock_guard lock(mutex_);
        std::vector<json> found;
        for (const json& line : lines_)
            if (line.contains("event"))
                found.push_back(line);
        return found;
    }
    ServiceSession& session() { return *session_; }

  private:
    std::shared_ptr<ServiceSession> session_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<json> lines_;
};

const json kGoodConfig = {{"outbounds", json::array({{{"type", "direct"}}})}};
// A certificate read from a file of the configuration's choosing, in a spelling the engine's
// decoder still takes for the field.
const json kLoggingConfig =
    json::parse(R"({"outbounds":[{"type":"trojan","tls":{"Certificate_Path":"/etc/shadow"}}]})");

// What a reply said: "ok:<state>" or the error text.
std::string said(const json& reply) {
    // Must come first: value() throws on a null json, which is what reply() gives after a timeout.
    if (reply.is_null())
        return "<no reply>";
    // A successful reply must carry a state to be read here. The log request's reply is checked
    // field by field in its test instead.
    if (reply.value("ok", false))
        return "ok:" + reply["state"].value("state", std::string("?"));
    return reply.value("error", std::string("?"));
}

struct Step {
    const Caller* caller;
    std::string request;
    json config;  // for a start
    std::string expected;
};

// The counts are what reached the connection, not what was asked: when kBob is refused over
// kAlice's engine, two start requests leave starts at 1.
struct Case {
    const char* name;
    std::vector<Step> steps;
    int starts;
    int stops;
    const char* final_state;
};

const std::string kForbiddenLog =
    std::string(kRefusedFieldPrefix) + "outbounds[0].tls.certificate_path.";

class EngineServiceRules : public testing::TestWithParam<Case> {};

TEST_P(EngineServiceRules, Apply) {
    FakeConnection connection;
    FakeAuthority authority;
    authority.granted = {"1000", "1001"};
    EngineService service(connection, authority);
    service.open();
    // Keyed by the caller's address, so steps by the same caller share one session. Declared after
    // the service, so the clients are destroyed before it.
    std::map<const Caller*, std::unique_ptr<Client>> clients;
    // Runs on across all clients, so no step can pick up the answer to an earlier one.
    std::int64_t id = 0;
    for (const Step& step : GetParam().steps) {
        auto& client = clients[step.caller];
        if (!client)
            client = std::make_unique<Client>(service, *step.caller);
        json extra = json::object();
        if (step.request == "start")
            extra["config"] = step.config;
        // ask() waits for the answer, so each step is settled before the next begins and the order
        // in the table is the order the service sees.
        EXPECT_EQ(said(client->ask(++id, step.request, extra)), step.expected)
            << "step " << id << " (" << step.request << " by " << step.caller->user << ")";
    }
    EXPECT_EQ(connection.starts, GetParam().starts);
    EXPECT_EQ(connection.stops, GetParam().stops);
    EXPECT_STREQ(phase_name(service.state().phase), GetParam().final_state);
}

const std::string kOkConnected = "ok:connected";
const std::string kOkDisconnected = "ok:disconnected";

// Each row lists its steps, then the expected starts, stops and final state. The owner's restart
// expects 2 starts and 0 stops: the second start goes to the connection with no stop before it. A
// forbidden configuration from the owner leaves starts at 1 and the engine connected, so the check
// has to come before the connection is touched.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineServiceRules,
    testing::Values(
        Case{"granted_user_connects",
             {{&kAlice, "start", kGoodConfig, kOkConnected}},
             1,
             0,
             "connected"},
        Case{
            "granted_user_connects_and_disconnects",
            {{&kAlice, "start", kGoodConfig, kOkConnected}, {&kAlice, "stop", {}, kOkDisconnected}},
            1,
            1,
            "disconnected"},
        Case{"refused_user_starts_nothing",
             {{&kEve, "start", kGoodConfig, kNotAllowed}},
             0,
             0,
             "disconnected"},
        // The authority comes first: a refused caller learns nothing of the configuration.
        Case{"refused_user_with_bad_config_is_refused_for_rights",
             {{&kEve, "start", kLoggingConfig, kNotAllowed}},
             0,
             0,
             "disconnected"},
        Case{"refused_user_cannot_stop",
             {{&kAlice, "start", kGoodConfig, kOkConnected}, {&kEve, "stop", {}, kNotAllowed}},
             1,
             0,
             "connected"},
        Case{"second_user_cannot_start_over_the_first",
             {{&kAlice, "start", kGoodConfig, kOkConnected},
              {&kBob, "start", kGoodConfig, kUsedByAnotherUser}},
             1,
             0,
             "connected"},
        Case{"second_user_cannot_stop_the_first",
             {{&kAlice, "start", kGoodConfig, kOkConnected}, {&kBob, "stop", {}, kNotAllowed}},
             1,
             0,
             "connected"},
        Case{"root_stops_any_engine",
             {{&kAlice, "start", kGoodConfig, kOkConnected}, {&kRoot, "stop", {}, kOkDisconnected}},
             1,
             1,
             "disconnected"},
        Case{"the_owner_restarts_its_own_engine",
             {{&kAlice, "start", kGoodConfig, kOkConnected},
              {&kAlice, "start", kGoodConfig, kOkConnected}},
             2,
             0,
             "connected"},
        Case{"after_a_disconnect_another_user_may_start",
             {{&kAlice, "start", kGoodConfig, kOkConnected},
              {&kAlice, "stop", {}, kOkDisconnected},
              {&kBob, "start", kGoodConfig, kOkConnected}},
             2,
             1,
             "connected"},
        Case{"forbidden_field_starts_nothing",
             {{&kAlice, "start", kLoggingConfig, kForbiddenLog}},
             0,
             0,
             "disconnected"},
        Case{"forbidden_field_keeps_the_running_engine",
             {{&kAlice, "start", kGoodConfig, kOkConnected},
              {&kAlice, "start", kLoggingConfig, kForbiddenLog}},
             1,
             0,
             "connected"},
        Case{"state_and_subscribe_are_open_to_anyone",
             {{&kEve, "state", {}, "ok:disconnected"}, {&kEve, "subscribe", {}, "ok:disconnected"}},
             0,
             0,
             "disconnected"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The fakes are members, so they outlive a service built in a test's body. Nobody is granted until
// a test says so.
class EngineServiceTest : public testing::Test {
  protected:
    FakeConnection connection;
    FakeAuthority authority;
};

TEST_F(EngineServiceTest, UnreadableLinesGetAnErrorAndTheSessionGoesOn) {
    authority.granted = {"1000"};
    EngineService service(connection, authority);
    service.open();
    Client client(service, kAlice);
    EXPECT_TRUE(client.send("garbage\n"));
    EXPECT_EQ(said(client.reply(nullptr)), kBadRequest);
    EXPECT_TRUE(client.send("{\"id\":7,\"request\":\"dance\"}\n"));
    EXPECT_EQ(said(client.reply(7)), kUnknownRequest);
    EXPECT_TRUE(client.send("{\"id\":8,\"request\":\"start\",\"config\":[1]}\n"));
    EXPECT_EQ(said(client.reply(8)), kBadRequest);
    // Nobody has started an engine: there is no log of this user's to read.
    EXPECT_EQ(said(client.ask(9, "log")), kNotAllowed);
    EXPECT_EQ(said(client.ask(10, "state")), kOkDisconnected);
    EXPECT_EQ(connection.starts, 0);
}

TEST_F(EngineServiceTest, TheLogGoesToWhoeverStartedTheLastEngineOnly) {
    authority.granted = {"1000", "1001"};
    connection.fail_start = "sing-box не запустился: ERROR outbound/vless[proxy]: refused.";
    EngineService service(connection, authority);
    service.open();
    Client alice(service, kAlice);
    Client bob(service, kBob);
    Client root(service, kRoot);
    EXPECT_EQ(said(alice.ask(1, "start", {{"config", kGoodConfig}})), *connection.fail_start);
    // The start failed and the engine is gone; its starter may still read why.
    const json own = alice.ask(2, "log");
    ASSERT_TRUE(own.value("ok", false)) << own;
    EXPECT_EQ(own["lines"].size(), 2u);
    EXPECT_EQ(own["lines"][1]["level"], "error");
    EXPECT_EQ(said(bob.ask(3, "log")), kNotAllowed);
    // Root started none of it: the lines are one user's launch, read by that user alone.
    EXPECT_EQ(said(root.ask(4, "log")), kNotAllowed);
}

// The engine's control line drives the engine: its starter gets it while it runs, nobody else,
// not even root.
TEST_F(EngineServiceTest, TheEnginesLineGoesToItsStarterAloneWhileItRuns) {
    authority.granted = {"1000", "1001"};
    EngineService service(connection, authority);
    service.open();
    Client alice(service, kAlice);
    Client bob(service, kBob);
    Client root(service, kRoot);
    EXPECT_EQ(said(alice.ask(1, "traffic-line")), kNotAllowed);
    EXPECT_EQ(said(alice.ask(2, "start", {{"config", kGoodConfig}})), kOkConnected);
    const json line = alice.ask(3, "traffic-line");
    ASSERT_TRUE(line.value("ok", false)) << line;
    EXPECT_EQ(line["traffic"], json({{"port", 40002}, {"secret", "5ec2e7"}, {"tunnel", "proxy"}}));
    EXPECT_EQ(said(bob.ask(4, "traffic-line")), kNotAllowed);
    EXPECT_EQ(said(root.ask(5, "traffic-line")), kNotAllowed);
    EXPECT_EQ(said(alice.ask(6, "stop")), kOkDisconnected);
    EXPECT_EQ(said(alice.ask(7, "traffic-line")), kNotAllowed);
}

TEST_F(EngineServiceTest, TheNextStarterReadsOnlyTheirOwnLaunch) {
    authority.granted = {"1000", "1001"};
    connection.fail_start = "sing-box не запустился: alice.example.net refused.";
    EngineService service(connection, authority);
    service.open();
    Client alice(service, kAlice);
    Client bob(service, kBob);
    const json alice_config = {{"outbounds", json::array({{{"server", "alice.example.net"}}})}};
    EXPECT_EQ(said(alice.ask(1, "start", {{"config", alice_config}})), *connection.fail_start);
    connection.fail_start.reset();
    EXPECT_EQ(said(bob.ask(2, "start", {{"config", kGoodConfig}})), kOkConnected);
    const json own = bob.ask(3, "log");
    ASSERT_TRUE(own.value("ok", false)) << own;
    EXPECT_EQ(own["lines"].dump().find("alice.example.net"), std::string::npos) << own;
    EXPECT_EQ(own["lines"].size(), 1u);
    EXPECT_EQ(said(alice.ask(4, "log")), kNotAllowed);
    // Asked from a line number before Bob's launch, the same.
    const json after = bob.ask(5, "log", {{"after", 0}});
    EXPECT_EQ(after["lines"].size(), 1u) << after;
}

TEST_F(EngineServiceTest, TheFailureTextReachesOnlyTheStarterAndRoot) {
    authority.granted = {"1000"};
    const std::string words = "sing-box не запустился: alice.example.net: account alice refused.";
    connection.fail_start = words;
    EngineService service(connection, authority);
    service.open();
    Client alice(service, kAlice);
    Client eve(service, kEve);
    Client root(service, kRoot);
    EXPECT_EQ(said(eve.ask(1, "subscribe")), kOkDisconnected);
    EXPECT_EQ(said(root.ask(2, "subscribe")), kOkDisconnected);
    EXPECT_EQ(said(alice.ask(3, "start", {{"config", kGoodConfig}})), words);
    ASSERT_FALSE(eve.events().empty());
    for (const json& event : eve.events())
        EXPECT_FALSE(event["state"].contains("error") && !event["state"]["error"].is_null())
            << event;
    EXPECT_EQ(root.events().back()["state"]["error"], words);
    const json told_eve = eve.ask(4, "state");
    EXPECT_TRUE(told_eve["state"]["error"].is_null()) << told_eve;
    EXPECT_EQ(alice.ask(5, "state")["state"]["error"], words);
    EXPECT_EQ(root.ask(6, "state")["state"]["error"], words);
    // A later subscriber and a stop's answer are told the same way.
    Client late(service, kEve);
    EXPECT_TRUE(late.ask(7, "subscribe")["state"]["error"].is_null());
    authority.granted.insert("1002");
    EXPECT_TRUE(eve.ask(8, "stop")["state"]["error"].is_null());
}

TEST_F(EngineServiceTest, AnOverlongLineEndsTheSessionBeforeItsNewline) {
    EngineService service(connection, authority);
    service.open();
    Client client(service, kAlice);
    const std::string chunk(64 * 1024, 'x');
    bool kept = true;
    // The chunks hold no newline. The loop ends either at a refusal or after more than
    // kMaxLineBytes has gone in, so kept is still true only if an overlong line was accepted.
    for (std::size_t sent = 0; kept && sent <= kMaxLineBytes; sent += chunk.size())
        kept = client.send(chunk);
    EXPECT_FALSE(kept);
    EXPECT_EQ(said(client.reply(nullptr)), kRequestTooLong);
}

TEST_F(EngineServiceTest, SubscribersHearEveryChangeInOrder) {
    authority.granted = {"1000"};
    EngineService service(connection, authority);
    service.open();
    Client watcher(service, kEve);
    Client alice(service, kAlice);
    EXPECT_EQ(said(watcher.ask(1, "subscribe")), kOkDisconnected);
    EXPECT_EQ(said(alice.ask(2, "start", {{"config", kGoodConfig}})), kOkConnected);
    EXPECT_EQ(said(alice.ask(3, "stop")), kOkDisconnected);
    connection.change(ConnectionPhase::Connected);
    connection.change(ConnectionPhase::Disconnected, std::string(kEngineEndedByItself));
    std::vector<std::string> heard;
    for (const json& event : watcher.events())
        heard.push_back(event["state"]["state"].get<std::string>());
    EXPECT_EQ(heard, (std::vector<std::string>{"connecting", "connected", "disconnecting",
                                               "disconnected", "connected", "disconnected"}));
    // The watcher started none of it: the failure text is its starter's.
    EXPECT_TRUE(watcher.events().back()["state"]["error"].is_null());
    // The one who started it was told only its replies.
    EXPECT_TRUE(alice.events().empty());
    // A closed session is told nothing more.
    watcher.session().close();
    connection.change(ConnectionPhase::Connected);
    EXPECT_EQ(watcher.events().size(), 6u);
}

TEST_F(EngineServiceTest, OneControlRequestAtATimePerSession) {
    authority.granted = {"1000"};
    authority.gated = true;
    EngineService service(connection, authority);
    service.open();
    Client alice(service, kAlice);
    // Sent without waiting, since its answer cannot come before the gate opens.
    alice.send(json({{"id", 1}, {"request", "start"}, {"config", kGoodConfig}}).dump() + "\n");
    // The start still waits for the authority, so the stop is turned away at once instead of
    // queued. This also needs the question to be asked off the thread that feeds the session, or
    // send() above would never return.
    EXPECT_EQ(said(alice.ask(2, "stop")), kConnectionBusy);
    // Reading goes on while the authority is asked.
    EXPECT_EQ(said(alice.ask(3, "state")), "ok:disconnected");
    authority.open_gate();
    EXPECT_EQ(said(alice.reply(1)), kOkConnected);
    // The start's slot must be free by the time its reply is out, or this stop could be answered
    // as busy.
    EXPECT_EQ(said(alice.ask(4, "stop")), kOkDisconnected);
}

// The authorization is over before its answer goes out: what the user sends on that answer is a
// new request, never refused as one still pending (seen on a two-core machine, where the answer
// could come before the question was let go).
TEST_F(EngineServiceTest, ARequestSentOnTheAnswerIsNeverTakenForOneStillPending) {
    authority.granted = {"1000"};
    EngineService service(connection, authority);
    service.open();
    Client alice(service, kAlice);
    for (std::int64_t id = 1; id <= 600; id += 2) {
        ASSERT_EQ(said(alice.ask(id, "start", {{"config", kGoodConfig}})), kOkConnected) << id;
        ASSERT_EQ(said(alice.ask(id + 1, "stop")), kOkDisconnected) << id + 1;
    }
}

TEST_F(EngineServiceTest, TheOwnerOutlivesTheServiceWithItsEngine) {
    TempDir dir;
    const fs::path owner_file = dir.path() / "owner";
    authority.granted = {"1000", "1001"};
    {
        // The inner scope ends this service with no stop request, so the owner file has to survive
        // its destruction.
        EngineService service(connection, authority, owner_file);
        service.open();
        Client alice(service, kAlice);
        EXPECT_EQ(said(alice.ask(1, "start", {{"config", kGoodConfig}})), kOkConnected);
    }
    EXPECT_EQ(read_file(owner_file), "1000");
    // Started again, the service adopts the engine and still knows whose it is.
    FakeConnection adopted;
    // Has to be set before open(), which is where the adopted engine is reported.
    adopted.adopt_on_open = true;
    EngineService service(adopted, authority, owner_file);
    service.open();
    Client bob(service, kBob);
    // kBob is granted, so only the owner read back from the file can explain these refusals.
    EXPECT_EQ(said(bob.ask(1, "start", {{"config", kGoodConfig}})), kUsedByAnotherUser);
    EXPECT_EQ(said(bob.ask(2, "stop")), kNotAllowed);
    Client alice(service, kAlice);
    EXPECT_EQ(said(alice.ask(3, "stop")), kOkDisconnected);
    // A stop by the owner removes the record, so a later service does not tie the machine to a
    // user with no engine.
    EXPECT_FALSE(fs::exists(owner_file));
}

TEST_F(EngineServiceTest, AFailedStartLeavesNoOwner) {
    authority.granted = {"1000", "1001"};
    connection.fail_start = "Не удалось запустить sing-box: boom";
    EngineService service(connection, authority);
    service.open();
    Client alice(service, kAlice);
    EXPECT_EQ(said(alice.ask(1, "start", {{"config", kGoodConfig}})), *connection.fail_start);
    // Lets the next start succeed. Had the failed one left kAlice as owner, kBob would now get
    // kUsedByAnotherUser.
    connection.fail_start.reset();
    Client bob(service, kBob);
    EXPECT_EQ(said(bob.ask(2, "start", {{"config", kGoodConfig}})), kOkConnected);
}

// A user whose authorization is never answered (an agent on a terminal nobody types into) holds
// no other user's start or stop, and asks one question at a time.
TEST_F(EngineServiceTest, AnUnansweredAuthorizationHoldsNobodyElse) {
    authority.granted = {"1000", "1002"};
    authority.held = {"1002"};
    EngineService service(connection, authority);
    service.open();
    Client eve(service, kEve);
    Client alice(service, kAlice);
    Client root(service, kRoot);
    eve.send(json({{"id", 1}, {"request", "start"}, {"config", kGoodConfig}}).dump() + "\n");
    ASSERT_TRUE(eventually([&] { return authority.asked.load() == 1; }));
    EXPECT_EQ(said(alice.ask(2, "start", {{"config", kGoodConfig}})), kOkConnected);
    EXPECT_EQ(said(root.ask(3, "stop")), kOkDisconnected);
    // A second question of the same user's, from another connection, is refused at once.
    Client eve_again(service, kEve);
    EXPECT_EQ(said(eve_again.ask(4, "stop")), kConnectionBusy);
    EXPECT_EQ(authority.asked.load(), 3);
    authority.open_gate();
    EXPECT_EQ(said(eve.reply(1)), kOkConnected);
    EXPECT_EQ(said(eve.ask(5, "stop")), kOkDisconnected);
}

// Records every block and lift; fails them while told to, as a firewall that refuses would.
struct FakeFirewall : Firewall {
    std::mutex mutex;
    std::optional<BlockPolicy> in_place;
    std::vector<std::string> calls;
    std::optional<std::string> refuse;

    Result<void> block(const BlockPolicy& policy) override {
        std::lock_guard lock(mutex);
        calls.push_back("block " + policy.tunnel + (policy.allow_lan ? " lan" : ""));
        if (refuse)
            return fail(*refuse);
        in_place = policy;
        return {};
    }
    Result<void> unblock() override {
        std::lock_guard lock(mutex);
        calls.push_back("unblock");
        if (refuse)
            return fail(*refuse);
        in_place.reset();
        return {};
    }
};

const json kFullConfig = {
    {"inbounds", json::array({{{"type", "tun"}, {"interface_name", "tun7"}}})},
    {"outbounds", json::array({{{"type", "direct"}}})}};
const json kBlockWithLan = {{"allowLan", true}};

class EngineServiceBlockTest : public EngineServiceTest {
  protected:
    void SetUp() override { authority.granted = {"1000", "1001"}; }
    TempDir dir;
    fs::path block_file = dir.path() / "block.json";
    FakeFirewall firewall;
};

TEST_F(EngineServiceBlockTest, AFullStartBlocksFirstAndTheBlockOutlivesTheEngine) {
    EngineService service(connection, authority);
    service.keep_blocks(firewall, block_file);
    service.open();
    // At open no block was kept: a stale one is lifted.
    EXPECT_EQ(firewall.calls, std::vector<std::string>{"unblock"});
    Client alice(service, kAlice);
    const json started = alice.ask(1, "start", {{"config", kFullConfig}, {"block", kBlockWithLan}});
    EXPECT_EQ(said(started), kOkConnected);
    EXPECT_TRUE(started["state"]["blocking"]);
    ASSERT_TRUE(firewall.in_place);
    EXPECT_EQ(*firewall.in_place, (BlockPolicy{"tun7", true}));
    // A restart after a change of network: the block holds, and is put in place again once the
    // tunnel is back (on Windows the tunnel's filter needs the new adapter).
    connection.change(ConnectionPhase::Connecting);
    connection.change(ConnectionPhase::Connected);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(firewall.mutex);
        return std::count(firewall.calls.begin(), firewall.calls.end(), "block tun7 lan") >= 3;
    }));
    EXPECT_TRUE(firewall.in_place);
    // The engine ends by itself: the block holds, and the state says so.
    connection.change(ConnectionPhase::Disconnected, std::string(kEngineEndedByItself));
    const json state = alice.ask(2, "state");
    EXPECT_EQ(state["state"]["state"], "disconnected");
    EXPECT_TRUE(state["state"]["blocking"]);
    EXPECT_TRUE(firewall.in_place);
    // Another user can neither lift it nor start over it; its starter can.
    Client bob(service, kBob);
    EXPECT_EQ(said(bob.ask(3, "end-block")), kNotAllowed);
    EXPECT_EQ(said(bob.ask(4, "stop")), kNotAllowed);
    EXPECT_EQ(said(bob.ask(5, "start", {{"config", kGoodConfig}})), kUsedByAnotherUser);
    EXPECT_TRUE(firewall.in_place);
    const json lifted = alice.ask(6, "end-block");
    EXPECT_EQ(said(lifted), kOkDisconnected);
    EXPECT_FALSE(lifted["state"]["blocking"]);
    EXPECT_FALSE(firewall.in_place);
    EXPECT_FALSE(fs::exists(block_file));
    EXPECT_EQ(connection.stops, 0);
}

TEST_F(EngineServiceBlockTest, ADisconnectAndACombinedStartLiftTheBlock) {
    EngineService service(connection, authority);
    service.keep_blocks(firewall, block_file);
    service.open();
    Client alice(service, kAlice);
    EXPECT_EQ(said(alice.ask(1, "start", {{"config", kFullConfig}, {"block", kBlockWithLan}})),
              kOkConnected);
    EXPECT_EQ(said(alice.ask(2, "stop")), kOkDisconnected);
    EXPECT_FALSE(firewall.in_place);
    EXPECT_EQ(said(alice.ask(3, "start", {{"config", kFullConfig}, {"block", kBlockWithLan}})),
              kOkConnected);
    EXPECT_TRUE(firewall.in_place);
    // Combined mode sends no block: the start lifts it.
    EXPECT_EQ(said(alice.ask(4, "start", {{"config", kGoodConfig}})), kOkConnected);
    EXPECT_FALSE(firewall.in_place);
    EXPECT_FALSE(alice.ask(5, "state")["state"]["blocking"]);
    // Root may lift anyone's block.
    EXPECT_EQ(said(alice.ask(6, "start", {{"config", kFullConfig}, {"block", kBlockWithLan}})),
              kOkConnected);
    Client root(service, kRoot);
    EXPECT_EQ(said(root.ask(7, "end-block")), kOkConnected);
    EXPECT_FALSE(firewall.in_place);
}

TEST_F(EngineServiceBlockTest, ABlockThatCannotBePutInPlaceStartsNothing) {
    EngineService service(connection, authority);
    service.keep_blocks(firewall, block_file);
    service.open();
    firewall.refuse = std::string(kBlockFailedPrefix) + "nft: Operation not permitted";
    Client alice(service, kAlice);
    EXPECT_EQ(said(alice.ask(1, "start", {{"config", kFullConfig}, {"block", kBlockWithLan}})),
              *firewall.refuse);
    EXPECT_EQ(connection.starts, 0);
    EXPECT_FALSE(alice.ask(2, "state")["state"]["blocking"]);
    EXPECT_FALSE(fs::exists(block_file));
    // A configuration without a tunnel, or with a name the rules must not carry, is refused.
    firewall.refuse.reset();
    EXPECT_EQ(said(alice.ask(3, "start", {{"config", kGoodConfig}, {"block", kBlockWithLan}})),
              kBlockNeedsTunnel);
    json odd = kFullConfig;
    odd["inbounds"][0]["interface_name"] = "tun0\" accept";
    EXPECT_EQ(said(alice.ask(4, "start", {{"config", odd}, {"block", kBlockWithLan}})),
              kBadTunnelName);
    EXPECT_EQ(connection.starts, 0);
    // Without a firewall the service has no block to offer.
    EngineService plain(connection, authority);
    plain.open();
    Client bob(plain, kBob);
    EXPECT_EQ(said(bob.ask(5, "start", {{"config", kFullConfig}, {"block", kBlockWithLan}})),
              kBlockNeedsService);
}

TEST_F(EngineServiceBlockTest, AServiceStartedAgainTakesTheBlockOverAndNamesTheTunnel) {
    json unnamed = kFullConfig;
    unnamed["inbounds"][0].erase("interface_name");
    {
        EngineService service(connection, authority);
        service.keep_blocks(firewall, block_file);
        service.open();
        Client alice(service, kAlice);
        EXPECT_EQ(
            said(alice.ask(1, "start", {{"config", unnamed}, {"block", {{"allowLan", false}}}})),
            kOkConnected);
        // The engine is told the name the rules allow.
        EXPECT_EQ(json::parse(connection.last_config)["inbounds"][0]["interface_name"],
                  kDefaultTunnelName);
    }
    FakeFirewall after_restart;
    FakeConnection adopted;
    EngineService service(adopted, authority);
    service.keep_blocks(after_restart, block_file);
    service.open();
    EXPECT_EQ(after_restart.calls, std::vector<std::string>{"block corvane0"});
    Client alice(service, kAlice);
    EXPECT_TRUE(alice.ask(1, "state")["state"]["blocking"]);
    Client bob(service, kBob);
    EXPECT_EQ(said(bob.ask(2, "end-block")), kNotAllowed);
    EXPECT_EQ(said(alice.ask(3, "stop")), kOkDisconnected);
    EXPECT_FALSE(after_restart.in_place);
}

}  // namespace
}  // namespace corvane
