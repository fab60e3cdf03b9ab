#include "core/connection/state.h"

#include <array>
#include <iterator>

#include "core/connection/recovery.h"
#include "core/engine/controller.h"

namespace corvane {
namespace {

using Phase = ConnectionPhase;
using Event = ConnectionEvent;

enum class Since { Now, EngineStart, Kept };
enum class ErrorRule { Clear, Failure, StopFailedText, EngineEndedText, UnreachableText };

struct Transition {
    Phase from;
    Event event;
    Phase to;
    Since since;
    ErrorRule error;
    // Shown while in the new phase; none unless given.
    const char* reason = nullptr;
};

// Every allowed change. A request clears the previous error when it begins; a failure sets it.
constexpr std::array<Transition, 16> kTransitions = {{
    {Phase::Disconnected, Event::StartAsked, Phase::Connecting, Since::Now, ErrorRule::Clear},
    // A start while connected replaces the engine: the same connection with another
    // configuration, so its start stays what it was, as after a recovery.
    {Phase::Connected, Event::StartAsked, Phase::Connecting, Since::Kept, ErrorRule::Clear},
    {Phase::Connecting, Event::Replaced, Phase::Connected, Since::Kept, ErrorRule::Clear},
    {Phase::Connecting, Event::ReplaceFailedEngineKept, Phase::Connected, Since::Kept,
     ErrorRule::Failure},
    {Phase::Connecting, Event::Started, Phase::Connected, Since::EngineStart, ErrorRule::Clear},
    {Phase::Connecting, Event::StartFailed, Phase::Disconnected, Since::Now, ErrorRule::Failure},
    {Phase::Connecting, Event::StartFailedEngineKept, Phase::Connected, Since::EngineStart,
     ErrorRule::Failure},
    {Phase::Connected, Event::StopAsked, Phase::Disconnecting, Since::Now, ErrorRule::Clear},
    {Phase::Disconnected, Event::StopAsked, Phase::Disconnecting, Since::Now, ErrorRule::Clear},
    {Phase::Disconnecting, Event::Stopped, Phase::Disconnected, Since::Now, ErrorRule::Clear},
    {Phase::Disconnecting, Event::StopFailed, Phase::Connected, Since::EngineStart,
     ErrorRule::StopFailedText},
    {Phase::Connected, Event::EngineEnded, Phase::Disconnected, Since::Now,
     ErrorRule::EngineEndedText},
    {Phase::Disconnected, Event::EngineAdopted, Phase::Connected, Since::EngineStart,
     ErrorRule::Clear},
    // A restart of the user's own connection, not a new one: its start stays what it was. A
    // failed restart ends it through StartFailed, from now.
    {Phase::Connected, Event::RecoveryStarted, Phase::Connecting, Since::Kept, ErrorRule::Clear,
     kRecoveringReason},
    {Phase::Connecting, Event::Recovered, Phase::Connected, Since::Kept, ErrorRule::Clear},
    {Phase::Connected, Event::RecoveryFailedUnreachable, Phase::Connected, Since::Kept,
     ErrorRule::UnreachableText},
}};

std::optional<std::string> error_after(ErrorRule rule, const EventFacts& facts) {
    switch (rule) {
        case ErrorRule::Clear:
            return std::nullopt;
        case ErrorRule::Failure:
            return facts.failure;
        case ErrorRule::StopFailedText:
            return std::string(kStopFailed);
        case ErrorRule::EngineEndedText:
            return std::string(kEngineEndedByItself);
        case ErrorRule::UnreachableText:
            return std::string(kUnreachableAfterChange);
    }
    return std::nullopt;
}

}  // namespace

std::optional<ConnectionState> next_state(const ConnectionState& current, ConnectionEvent event,
                                          const EventFacts& facts) {
    for (const Transition& row : kTransitions) {
        if (row.from != current.phase || row.event != event)
            continue;
        ConnectionState next;
        next.phase = row.to;
        switch (row.since) {
            case Since::Now:
                next.since_ms = facts.now_ms;
                break;
            case Since::EngineStart:
                next.since_ms = facts.engine_started_ms;
                break;
            case Since::Kept:
                next.since_ms = current.since_ms;
                break;
        }
        next.error = error_after(row.error, facts);
        if (row.reason != nullptr)
            next.reason = row.reason;
        // Even a new engine carries nothing: the tunnel is unreachable until a delay succeeds.
        if (row.error == ErrorRule::UnreachableText)
            next.reachable = false;
        return next;
    }
    return std::nullopt;
}

ConnectionState after_delay(const ConnectionState& current, std::optional<int> delay_ms,
                            int failures_in_row) {
    if (current.phase != Phase::Connected)
        return current;
    ConnectionState next = current;
    next.latency_ms = delay_ms;
    next.reachable = delay_ms.has_value() || failures_in_row < kUnreachableAfterFailures;
    return next;
}

const char* phase_name(ConnectionPhase phase) {
    switch (phase) {
        case Phase::Disconnected:
            return "disconnected";
        case Phase::Connecting:
            return "connecting";
        case Phase::Connected:
            return "connected";
        case Phase::Disconnecting:
            return "disconnecting";
    }
    return "disconnected";
}

namespace {

using nlohmann::json;

std::optional<Phase> phase_named(const std::string& name) {
    for (const Phase phase :
         {Phase::Disconnected, Phase::Connecting, Phase::Connected, Phase::Disconnecting}) {
        if (name == phase_name(phase))
            return phase;
    }
    return std::nullopt;
}

json text_or_null(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// The shape, one row per member: its key, how it is written, and how it is read back from the
// value under the key (none when the key is absent). A read that returns false refuses the whole
// state; an optional member ignores a value of another kind.
struct StateField {
    const char* key;
    json (*write)(const ConnectionState& state);
    bool (*read)(const json* value, ConnectionState& state);
};

constexpr StateField kStateFields[] = {
    {"state", [](const ConnectionState& s) { return json(phase_name(s.phase)); },
     [](const json* v, ConnectionState& s) {
         const std::optional<Phase> phase =
             v && v->is_string() ? phase_named(v->get<std::string>()) : std::nullopt;
         if (phase)
             s.phase = *phase;
         return phase.has_value();
     }},
    {"since", [](const ConnectionState& s) { return json(s.since_ms); },
     [](const json* v, ConnectionState& s) {
         if (!v || !v->is_number_integer())
             return false;
         s.since_ms = v->get<std::int64_t>();
         return true;
     }},
    {"error", [](const ConnectionState& s) { return text_or_null(s.error); },
     [](const json* v, ConnectionState& s) {
         if (v && v->is_string())
             s.error = v->get<std::string>();
         return true;
     }},
    {"latencyMs",
     [](const ConnectionState& s) { return s.latency_ms ? json(*s.latency_ms) : json(nullptr); },
     [](const json* v, ConnectionState& s) {
         if (v && v->is_number_integer())
             s.latency_ms = v->get<int>();
         return true;
     }},
    // Absent from an older service's state: then nothing is known against the tunnel.
    {"reachable", [](const ConnectionState& s) { return json(s.reachable); },
     [](const json* v, ConnectionState& s) {
         if (!v)
             return true;
         if (!v->is_boolean())
             return false;
         s.reachable = v->get<bool>();
         return true;
     }},
    {"reason", [](const ConnectionState& s) { return text_or_null(s.reason); },
     [](const json* v, ConnectionState& s) {
         if (v && v->is_string())
             s.reason = v->get<std::string>();
         return true;
     }},
    // Absent from an older service's state: then nothing is blocked.
    {"blocking", [](const ConnectionState& s) { return json(s.blocking); },
     [](const json* v, ConnectionState& s) {
         if (!v)
             return true;
         if (!v->is_boolean())
             return false;
         s.blocking = v->get<bool>();
         return true;
     }},
};

// A member added to ConnectionState stops this compiling until the table has its row.
[[maybe_unused]] void every_member_has_a_row(const ConnectionState& state) {
    [[maybe_unused]] const auto& [phase, since_ms, error, latency_ms, reachable, reason, blocking] =
        state;
    static_assert(std::size(kStateFields) == 7);
}

}  // namespace

nlohmann::json to_json(const ConnectionState& state) {
    json object = json::object();
    for (const StateField& field : kStateFields) object[field.key] = field.write(state);
    return object;
}

std::optional<ConnectionState> from_json(const nlohmann::json& object) {
    if (!object.is_object())
        return std::nullopt;
    ConnectionState state;
    for (const StateField& field : kStateFields) {
        const auto value = object.find(field.key);
        if (!field.read(value == object.end() ? nullptr : &*value, state))
            return std::nullopt;
    }
    return state;
}

}  // namespace corvane
