// The connection's transition table: every phase against every event, refusals included; and
// its JSON shape both ways, over every member.

#include "core/connection/state.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/connection/service_protocol.h"

namespace corvane {
namespace {

using Phase = ConnectionPhase;
using Event = ConnectionEvent;

// kNow, kEngineStart and kKept all differ, so the since value of a row shows its source: 2000 is
// the moment of the event, 1500 the running engine's start, 100 the time the connection already
// had.
constexpr std::int64_t kNow = 2000;
constexpr std::int64_t kEngineStart = 1500;
// The text handed in with the event. It appears only in the rows where a start or a replacement
// failed.
const std::string kFailure = "sing-box не найден. Переустановите Corvane.";
// Part of the state before each event; no row expects it afterwards, so a leftover error makes the
// comparison fail.
const std::string kOldError = "an earlier failure";

struct Case {
    Phase from;
    Event event;
    // Nothing: the event is refused (or ignored) in this phase.
    std::optional<ConnectionState> to;
};

// Latency is always empty here, because no transition carries a figure over. The defaults describe
// a reachable connection with no error and no reason, so a row names only what differs.
ConnectionState make(Phase phase, std::int64_t since, std::optional<std::string> error = {},
                     std::optional<std::string> reason = {}, bool reachable = true) {
    return {phase, since, std::move(error), std::nullopt, reachable, std::move(reason)};
}

// The start of the connection the table's rows begin in.
constexpr std::int64_t kKept = 100;
// This text and the next are not passed to next_state, which has to supply them itself; the same
// goes for the two sing-box texts written out in the table.
const std::string kRecovering = "Восстановление подключения…";
const std::string kUnreachable = "Нет связи после смены сети. Переподключитесь или проверьте сеть.";

// Used only to name the failing row in a test's output; a new event needs a case here, or its rows
// are labelled "?".
const char* event_name(Event event) {
    switch (event) {
        case Event::StartAsked:
            return "StartAsked";
        case Event::Started:
            return "Started";
        case Event::StartFailed:
            return "StartFailed";
        case Event::StartFailedEngineKept:
            return "StartFailedEngineKept";
        case Event::StopAsked:
            return "StopAsked";
        case Event::Stopped:
            return "Stopped";
        case Event::StopFailed:
            return "StopFailed";
        case Event::EngineEnded:
            return "EngineEnded";
        case Event::EngineAdopted:
            return "EngineAdopted";
        case Event::RecoveryStarted:
            return "RecoveryStarted";
        case Event::Recovered:
            return "Recovered";
        case Event::RecoveryFailedUnreachable:
            return "RecoveryFailedUnreachable";
        case Event::Replaced:
            return "Replaced";
        case Event::ReplaceFailedEngineKept:
            return "ReplaceFailedEngineKept";
    }
    return "?";
}

TEST(ConnectionStateTable, EveryPhaseAgainstEveryEvent) {
    // Four phases by fourteen events make 56 rows. The loop checks only the rows present, so a new
    // event needs four more. StartAsked while connected keeps kKept, which is what lets Replaced
    // carry the time on from connecting. StopAsked overwrites the time with kNow, so StopFailed
    // has to take it back from the engine's start.
    const Case table[] = {
        // disconnected
        {Phase::Disconnected, Event::StartAsked, make(Phase::Connecting, kNow)},
        {Phase::Disconnected, Event::Started, std::nullopt},
        {Phase::Disconnected, Event::StartFailed, std::nullopt},
        {Phase::Disconnected, Event::StartFailedEngineKept, std::nullopt},
        {Phase::Disconnected, Event::StopAsked, make(Phase::Disconnecting, kNow)},
        {Phase::Disconnected, Event::Stopped, std::nullopt},
        {Phase::Disconnected, Event::StopFailed, std::nullopt},
        {Phase::Disconnected, Event::EngineEnded, std::nullopt},
        {Phase::Disconnected, Event::EngineAdopted, make(Phase::Connected, kEngineStart)},
        {Phase::Disconnected, Event::RecoveryStarted, std::nullopt},
        {Phase::Disconnected, Event::Recovered, std::nullopt},
        {Phase::Disconnected, Event::RecoveryFailedUnreachable, std::nullopt},
        {Phase::Disconnected, Event::Replaced, std::nullopt},
        {Phase::Disconnected, Event::ReplaceFailedEngineKept, std::nullopt},
        // connecting: a second start or a stop waits its turn and changes nothing now
        {Phase::Connecting, Event::StartAsked, std::nullopt},
        {Phase::Connecting, Event::Started, make(Phase::Connected, kEngineStart)},
        {Phase::Connecting, Event::StartFailed, make(Phase::Disconnected, kNow, kFailure)},
        {Phase::Connecting, Event::StartFailedEngineKept,
         make(Phase::Connected, kEngineStart, kFailure)},
        {Phase::Connecting, Event::StopAsked, std::nullopt},
        {Phase::Connecting, Event::Stopped, std::nullopt},
        {Phase::Connecting, Event::StopFailed, std::nullopt},
        {Phase::Connecting, Event::EngineEnded, std::nullopt},
        {Phase::Connecting, Event::EngineAdopted, std::nullopt},
        {Phase::Connecting, Event::RecoveryStarted, std::nullopt},
        // The restarted engine carries on the connection the user made, from its start.
        {Phase::Connecting, Event::Recovered, make(Phase::Connected, kKept)},
        {Phase::Connecting, Event::RecoveryFailedUnreachable, std::nullopt},
        // A change of mode or services replaced the engine of the connection the user made:
        // its time goes on, whether the new engine or the old one that outlived the stop runs.
        {Phase::Connecting, Event::Replaced, make(Phase::Connected, kKept)},
        {Phase::Connecting, Event::ReplaceFailedEngineKept,
         make(Phase::Connected, kKept, kFailure)},
        // connected
        {Phase::Connected, Event::StartAsked, make(Phase::Connecting, kKept)},
        {Phase::Connected, Event::Started, std::nullopt},
        {Phase::Connected, Event::StartFailed, std::nullopt},
        {Phase::Connected, Event::StartFailedEngineKept, std::nullopt},
        {Phase::Connected, Event::StopAsked, make(Phase::Disconnecting, kNow)},
        {Phase::Connected, Event::Stopped, std::nullopt},
        {Phase::Connected, Event::StopFailed, std::nullopt},
        {Phase::Connected, Event::EngineEnded,
         make(Phase::Disconnected, kNow, "sing-box неожиданно завершился.")},
        {Phase::Connected, Event::EngineAdopted, std::nullopt},
        {Phase::Connected, Event::RecoveryStarted,
         make(Phase::Connecting, kKept, std::nullopt, kRecovering)},
        {Phase::Connected, Event::Recovered, std::nullopt},
        {Phase::Connected, Event::RecoveryFailedUnreachable,
         make(Phase::Connected, kKept, kUnreachable, std::nullopt, false)},
        {Phase::Connected, Event::Replaced, std::nullopt},
        {Phase::Connected, Event::ReplaceFailedEngineKept, std::nullopt},
        // disconnecting
        {Phase::Disconnecting, Event::StartAsked, std::nullopt},
        {Phase::Disconnecting, Event::Started, std::nullopt},
        {Phase::Disconnecting, Event::StartFailed, std::nullopt},
        {Phase::Disconnecting, Event::StartFailedEngineKept, std::nullopt},
        {Phase::Disconnecting, Event::StopAsked, std::nullopt},
        {Phase::Disconnecting, Event::Stopped, make(Phase::Disconnected, kNow)},
        {Phase::Disconnecting, Event::StopFailed,
         make(Phase::Connected, kEngineStart, "Не удалось остановить sing-box.")},
        {Phase::Disconnecting, Event::EngineEnded, std::nullopt},
        {Phase::Disconnecting, Event::EngineAdopted, std::nullopt},
        {Phase::Disconnecting, Event::RecoveryStarted, std::nullopt},
        {Phase::Disconnecting, Event::Recovered, std::nullopt},
        {Phase::Disconnecting, Event::RecoveryFailedUnreachable, std::nullopt},
        {Phase::Disconnecting, Event::Replaced, std::nullopt},
        {Phase::Disconnecting, Event::ReplaceFailedEngineKept, std::nullopt},
    };
    for (const Case& row : table) {
        // Names the row as phase + event, for example "connected + StopAsked", since the loop's
        // line number alone would not tell them apart.
        SCOPED_TRACE(std::string(phase_name(row.from)) + " + " + event_name(row.event));
        // The old error, latency, reachability and reason never survive a change; a refused
        // event keeps everything.
        const ConnectionState current{row.from, kKept, kOldError, 42, false, "an earlier reason"};
        // The function returns the new state and leaves the current one as it is; an empty result
        // is how it says that the event does not apply.
        const std::optional<ConnectionState> next =
            next_state(current, row.event, {kNow, kEngineStart, kFailure});
        // Compares optionals: two empty ones are equal, and an empty one never equals a state, so
        // a wrongly accepted event fails just like a wrong result.
        EXPECT_EQ(next, row.to);
    }
}

TEST(ConnectionStateJson, TheShapeThePageReads) {
    // Whole objects are compared, so a missing or an extra key fails too. Empty optionals must be
    // written as null, not left out, and members not given here show their defaults.
    EXPECT_EQ(to_json({Phase::Connected, 1700000000123, std::nullopt, 31}),
              nlohmann::json({{"state", "connected"},
                              {"since", 1700000000123},
                              {"error", nullptr},
                              {"latencyMs", 31},
                              {"reachable", true},
                              {"reason", nullptr},
                              {"blocking", false}}));
    // The mirror of the case above: the error is set and the latency is null.
    EXPECT_EQ(to_json({Phase::Disconnected, 5, "sing-box неожиданно завершился.", std::nullopt}),
              nlohmann::json({{"state", "disconnected"},
                              {"since", 5},
                              {"error", "sing-box неожиданно завершился."},
                              {"latencyMs", nullptr},
                              {"reachable", true},
                              {"reason", nullptr},
                              {"blocking", false}}));
    // The reason is set separately because it comes after reachable in the member order; giving it
    // in the braces would mean spelling out reachable as well.
    ConnectionState recovering{Phase::Connecting, 9, std::nullopt, std::nullopt};
    recovering.reason = "Восстановление подключения…";
    EXPECT_EQ(to_json(recovering)["reason"], "Восстановление подключения…");
    EXPECT_EQ(to_json({Phase::Connecting, 0, std::nullopt, std::nullopt})["state"], "connecting");
    EXPECT_EQ(to_json({Phase::Disconnecting, 0, std::nullopt, std::nullopt})["state"],
              "disconnecting");
}

// States that each set one member away from its default, every phase, and one that sets all.
std::vector<ConnectionState> states_over_every_member() {
    std::vector<ConnectionState> states;
    for (const Phase phase :
         {Phase::Disconnected, Phase::Connecting, Phase::Connected, Phase::Disconnecting}) {
        states.push_back({phase, 0, std::nullopt, std::nullopt});
    }
    ConnectionState state;
    state.since_ms = 1700000000123;
    states.push_back(state);
    // Starting from a fresh state each time keeps a single member away from its default, so a
    // failure points to that member.
    state = {};
    state.error = "sing-box не запустился: «нет ответа за 15 с».";
    states.push_back(state);
    state = {};
    // An empty error is not the same as no error: it must come back as an empty string and not as
    // none.
    state.error = "";
    states.push_back(state);
    // A latency of 0 is a measured figure and must not be taken for a missing one.
    state = {Phase::Connected, 5, std::nullopt, 0};
    states.push_back(state);
    state.latency_ms = 1999;
    states.push_back(state);
    state = {Phase::Connected, 5, std::nullopt, std::nullopt};
    state.reachable = false;
    states.push_back(state);
    state = {Phase::Connecting, 9, std::nullopt, std::nullopt};
    state.reason = "Восстановление подключения…";
    states.push_back(state);
    states.push_back({Phase::Connected, 7, "an earlier failure", 31, false, "a reason"});
    return states;
}

// Each state goes through three paths: the plain JSON shape, an event and a reply. All must give
// back an equal state, so that a client of the service sees what the service holds.
TEST(ConnectionStateJson, EveryMemberComesBackAsItWasWritten) {
    for (const ConnectionState& state : states_over_every_member()) {
        SCOPED_TRACE(to_json(state).dump());
        EXPECT_EQ(from_json(to_json(state)), state);
        // As the engine service's clients read it: in an event and in a reply.
        const std::optional<ServiceReply> event = parse_reply(encode_state_event(state));
        // Stops the test before an empty result is dereferenced.
        ASSERT_TRUE(event.has_value());
        EXPECT_TRUE(event->is_event);
        EXPECT_EQ(event->state, state);
        const std::optional<ServiceReply> reply = parse_reply(encode_ok(3, state));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->state, state);
    }
}

TEST(ConnectionStateJson, AShapeWithoutItsPhaseOrStartIsRefusedAndOptionalsOfAnotherKindAreNone) {
    using nlohmann::json;
    // Every member the cases below touch is set, and reachable is false, so a fallback to a
    // default can be told from the value that was written.
    const json whole = to_json({Phase::Connected, 7, "an earlier failure", 31, false, "a reason"});
    // Works on a copy, so each case damages one key of an otherwise complete shape and the cases
    // do not affect each other.
    const auto without = [&whole](const char* key) {
        json shape = whole;
        shape.erase(key);
        return shape;
    };
    const auto with = [&whole](const char* key, json value) {
        json shape = whole;
        shape[key] = std::move(value);
        return shape;
    };
    // The phase and the start are required: when absent, of another type or, for the phase, an
    // unknown name, the whole shape is refused rather than filled with a guess.
    EXPECT_EQ(from_json(without("state")), std::nullopt);
    EXPECT_EQ(from_json(with("state", "paused")), std::nullopt);
    EXPECT_EQ(from_json(without("since")), std::nullopt);
    EXPECT_EQ(from_json(with("since", "7")), std::nullopt);
    // A reachable that is present must be a boolean, and null is refused; only a missing key falls
    // back to true, as the next line shows.
    EXPECT_EQ(from_json(with("reachable", nullptr)), std::nullopt);
    EXPECT_EQ(from_json(without("reachable"))->reachable, true);
    // A wrong type in error, latencyMs or reason costs only that member: the state is still read,
    // with the member empty. The string "31" is not converted to a number.
    EXPECT_EQ(from_json(with("error", 5))->error, std::nullopt);
    EXPECT_EQ(from_json(with("latencyMs", "31"))->latency_ms, std::nullopt);
    EXPECT_EQ(from_json(with("reason", false))->reason, std::nullopt);
    // Anything but an object is refused without an exception, so callers need only check the
    // result.
    EXPECT_EQ(from_json(json::array()), std::nullopt);
}

}  // namespace
}  // namespace corvane
