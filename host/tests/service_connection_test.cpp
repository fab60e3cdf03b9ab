// The program's side of the engine service over a stand-in connection: requests and replies by
// id, the state mirrored from events, one start or stop at a time, and a service that goes away.

#include "core/connection/service_client_connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>

#include "core/connection/service_protocol.h"
#include "core/engine/configuration_policy.h"
#include "core/engine/controller.h"

namespace corvane {
namespace {

using nlohmann::json;

// Builds a connected state that differs only in its since value, so a test can tell which message
// set the mirror: 42 comes from the subscription reply, 50 from a start and 60 from another
// engine.
ConnectionState connected_since(std::int64_t since) {
    return {ConnectionPhase::Connected, since, std::nullopt, std::nullopt};
}

// The service's end of one connection, played by the test.
struct Wire {
    // Guards sent, incoming and closed, which the test and the connection use from different
    // threads. Each change is followed by notify_all, because both sides wait on the same
    // condition variable.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<json> sent;            // what the program sent
    std::deque<std::string> incoming;  // what the service says next
    bool closed = false;

    void say(const std::string& line) {
        std::lock_guard lock(mutex);
        incoming.push_back(line);
        changed.notify_all();
    }
    // Lines already queued are still delivered after this, since receive() reports the end only
    // once incoming is empty.
    void hang_up() {
        std::lock_guard lock(mutex);
        closed = true;
        changed.notify_all();
    }
    // Waits for the request at this position, counted from 0 in sending order on this wire. After
    // five seconds without it the result is a null json, so a missing request fails a comparison
    // instead of hanging the test.
    json request(std::size_t index) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return sent.size() > index; });
        return sent.size() > index ? sent[index] : json();
    }
};

struct FakeClient : LocalClient {
    explicit FakeClient(std::shared_ptr<Wire> wire) : wire(std::move(wire)) {}
    Result<void> send(std::string_view bytes) override {
        std::lock_guard lock(wire->mutex);
        if (wire->closed)
            return fail("closed");
        wire->sent.push_back(json::parse(bytes));
        // The subscription is answered at once, as the service does.
        if (wire->sent.back()["request"] == "subscribe") {
            // Echoes the id just received, because replies are matched to requests by id. Doing it
            // inside send() lets open() finish without the test having to script a reply.
            wire->incoming.push_back(
                encode_ok(wire->sent.back()["id"].get<std::int64_t>(), connected_since(42)));
        }
        wire->changed.notify_all();
        return {};
    }
    Result<std::string> receive() override {
        std::unique_lock lock(wire->mutex);
        // There is no timeout here: only a queued line or a closed wire ends the wait.
        wire->changed.wait(lock, [&] { return wire->closed || !wire->incoming.empty(); });
        // Reached with nothing queued only when the wire is closed, so the empty string stands for
        // the end of the stream.
        if (wire->incoming.empty())
            return std::string();
        std::string line = std::move(wire->incoming.front());
        wire->incoming.pop_front();
        return line;
    }
    // Closing the wire wakes a receive() that is blocked on it, which would otherwise wait
    // forever.
    void shutdown() override { wire->hang_up(); }
    // Shared with the fixture, so the test can script and inspect the wire whatever the lifetime
    // of this client.
    std::shared_ptr<Wire> wire;
};

class ServiceConnectionTest : public testing::Test {
  protected:
    ServiceConnectionTest()
        : connection(
              [this]() -> Result<std::unique_ptr<LocalClient>> {
                  // Read at every connection attempt, so a test can change the outcome before the
                  // next one.
                  if (refuse)
                      return fail("refused");
                  // Every successful attempt gets a fresh wire, so after a reconnect request
                  // indexes start again at 0.
                  wire = std::make_shared<Wire>();
                  return std::unique_ptr<LocalClient>(std::make_unique<FakeClient>(wire));
              },
              []() -> Result<fs::path> { return fail("none"); }) {}

    std::shared_ptr<Wire> wire;
    bool refuse = false;
    // Declared last so that it is destroyed first: its connector captures this and uses wire and
    // refuse.
    ServiceClientConnection connection;
};

TEST_F(ServiceConnectionTest, OpensWithTheServicesStateAndAnswersByIdOnce) {
    connection.open();
    EXPECT_EQ(wire->request(0)["request"], "subscribe");
    // Checked without waiting, so open() has to apply the subscription reply before it returns.
    EXPECT_EQ(connection.state(), connected_since(42));

    std::promise<Result<std::string>> answered;
    ASSERT_TRUE(connection
                    .request_start(R"({"outbounds":[]})",
                                   [&](const Result<std::string>& r) { answered.set_value(r); })
                    .ok());
    const json start = wire->request(1);
    EXPECT_EQ(start["request"], "start");
    // The configuration travels as a nested JSON object, not as a quoted string.
    EXPECT_EQ(start["config"], json::parse(R"({"outbounds":[]})"));
    // While it is on its way, a second start is refused at once.
    EXPECT_EQ(connection.request_start("{}", [](const Result<std::string>&) {}).error(),
              kConnectionBusy);
    wire->say(encode_state_event(connected_since(50)));
    wire->say(encode_ok(start["id"], connected_since(50)));
    // The promise also guards against a repeated answer, since a second set_value would throw.
    EXPECT_EQ(answered.get_future().get().value(), kConnected);
    EXPECT_EQ(connection.state(), connected_since(50));
}

TEST_F(ServiceConnectionTest, TheMirrorHoldsEveryMemberOfTheServicesState) {
    connection.open();
    ASSERT_EQ(wire->request(0)["request"], "subscribe");
    // Fills the members that connected_since leaves out, including an error beside a connected
    // phase and non-ASCII text, so the comparison covers them too.
    const ConnectionState told{ConnectionPhase::Connected,   77, "an earlier failure", 31, false,
                               "Восстановление подключения…"};
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<ConnectionState> heard;
    connection.set_listener([&](const ConnectionState& state) {
        std::lock_guard lock(mutex);
        heard = state;
        changed.notify_all();
    });
    wire->say(encode_state_event(told));
    std::unique_lock lock(mutex);
    // Waits for this exact state rather than for any call, so an earlier notification cannot end
    // the wait.
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return heard == told; });
    EXPECT_EQ(heard, told);
    EXPECT_EQ(connection.state(), told);
}

TEST_F(ServiceConnectionTest, ARefusalCarriesTheServicesText) {
    connection.open();
    std::promise<Result<std::string>> answered;
    connection.request_stop([&](const Result<std::string>& r) { answered.set_value(r); });
    // Index 1 is the stop, as the subscription took index 0.
    wire->say(encode_error(wire->request(1)["id"].get<std::int64_t>(),
                           "Нет прав на управление подключением."));
    EXPECT_EQ(answered.get_future().get().error(), "Нет прав на управление подключением.");
}

TEST_F(ServiceConnectionTest, AConfigurationThatIsNoObjectNeverLeaves) {
    connection.open();
    EXPECT_EQ(connection.request_start("[1]", [](const Result<std::string>&) {}).error(),
              kConfigNotObject);
    // Refused before sending: only the subscription went out.
    std::lock_guard lock(wire->mutex);
    // Reads the count directly, because request(1) would spend its full five seconds waiting for
    // something that must not come.
    EXPECT_EQ(wire->sent.size(), 1u);
}

TEST_F(ServiceConnectionTest, ALostServiceAnswersWhatWaitsAndSaysSo) {
    connection.open();
    std::promise<Result<std::string>> answered;
    ASSERT_TRUE(
        connection.request_start("{}", [&](const Result<std::string>& r) { answered.set_value(r); })
            .ok());
    // Makes sure the start is on the wire before the hang-up; otherwise the send itself could fail
    // and no request would be left waiting.
    wire->request(1);
    wire->hang_up();
    EXPECT_EQ(answered.get_future().get().error(), kServiceLost);
    const ConnectionState state = connection.state();
    EXPECT_EQ(state.phase, ConnectionPhase::Disconnected);
    EXPECT_EQ(state.error, kServiceLost);
    // A service started again is reached by the next request.
    std::promise<Result<std::string>> again;
    // No second open() is needed: this call runs the connector again, which replaces wire, so the
    // indexes below belong to the new connection.
    connection.request_stop([&](const Result<std::string>& r) { again.set_value(r); });
    EXPECT_EQ(wire->request(0)["request"], "subscribe");
    const json stop = wire->request(1);
    EXPECT_EQ(stop["request"], "stop");
    wire->say(encode_ok(stop["id"], {}));
    EXPECT_EQ(again.get_future().get().value(), kDisconnected);
}

// The engine's line is asked for only when wanted while connected, told as the state once more
// when it comes, and asked again for a new engine; a refusal leaves none and asks nothing more.
TEST_F(ServiceConnectionTest, TheEnginesLineIsAskedWhenWantedAndForgottenWithItsEngine) {
    connection.open();
    std::mutex mutex;
    std::condition_variable changed;
    int told = 0;
    connection.set_listener([&](const ConnectionState&) {
        std::lock_guard lock(mutex);
        ++told;
        changed.notify_all();
    });
    // Takes the count already seen and waits for a higher one, so a notification that came before
    // the wait is not missed.
    const auto told_once_more = [&](int before) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return told > before; });
    };
    // The first call returns nothing and only sends the question; the listener tells when the
    // answer is in.
    EXPECT_FALSE(connection.traffic_source());
    const json asked = wire->request(1);
    EXPECT_EQ(asked["request"], "traffic-line");
    EXPECT_FALSE(connection.traffic_source());  // asked once, not again while it is on its way
    const TrafficSource source{{40001, "5ec2e7"}, "proxy", false};
    wire->say(encode_ok_traffic(asked["id"], source));
    EXPECT_TRUE(told_once_more(0));
    EXPECT_EQ(connection.traffic_source(), source);

    // Another engine (the service restarted it): its own line, asked again.
    wire->say(encode_state_event(connected_since(60)));
    EXPECT_TRUE(told_once_more(1));
    EXPECT_FALSE(connection.traffic_source());
    const json again = wire->request(2);
    EXPECT_EQ(again["request"], "traffic-line");
    wire->say(encode_error(again["id"], "Нет прав на управление подключением."));
    wire->say(encode_state_event({ConnectionPhase::Disconnected, 70, std::nullopt, std::nullopt}));
    EXPECT_TRUE(told_once_more(2));
    EXPECT_FALSE(connection.traffic_source());
    std::lock_guard lock(wire->mutex);
    // The three are the subscription and two traffic-line requests, one for each engine.
    EXPECT_EQ(wire->sent.size(), 3u) << "nothing is asked while disconnected";
}

TEST_F(ServiceConnectionTest, NoServiceAtAllIsAClearState) {
    // Set before open(), so no wire is ever created and this test must not touch it.
    refuse = true;
    connection.open();
    EXPECT_EQ(connection.state().error, kServiceLost);
    // A start reports the failure as its return value, while the stop below delivers it through
    // its callback.
    EXPECT_EQ(connection.request_start("{}", [](const Result<std::string>&) {}).error(),
              kServiceLost);
    std::promise<Result<std::string>> answered;
    connection.request_stop([&](const Result<std::string>& r) { answered.set_value(r); });
    EXPECT_EQ(answered.get_future().get().error(), kServiceLost);
}

}  // namespace
}  // namespace corvane
