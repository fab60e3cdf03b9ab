#include "core/connection/state.h"

#include <array>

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
constexpr std::array<Transition, 14> kTransitions = {{
    {Phase::Disconnected, Event::StartAsked, Phase::Connecting, Since::Now, ErrorRule::Clear},
    // A start while connected replaces the engine.
    {Phase::Connected, Event::StartAsked, Phase::Connecting, Since::Now, ErrorRule::Clear},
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

nlohmann::json to_json(const ConnectionState& state) {
    return {{"state", phase_name(state.phase)},
            {"since", state.since_ms},
            {"error", state.error ? nlohmann::json(*state.error) : nlohmann::json(nullptr)},
            {"latencyMs",
             state.latency_ms ? nlohmann::json(*state.latency_ms) : nlohmann::json(nullptr)},
            {"reachable", state.reachable},
            {"reason", state.reason ? nlohmann::json(*state.reason) : nlohmann::json(nullptr)}};
}

}  // namespace corvane
