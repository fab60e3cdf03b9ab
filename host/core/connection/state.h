#pragma once
// The connection as the host observes it. Every change goes through one transition table, so the
// page, the tray and the companion all see the same state.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

inline constexpr const char* kConnectionBusy = "Подключение уже выполняется.";
inline constexpr const char* kEngineEndedByItself = "sing-box неожиданно завершился.";
inline constexpr const char* kConnectionStateEvent = "connection-state";
inline constexpr const char* kBlockNeedsService = "Недоступно без службы подключения.";

// The user's choice to block the internet outside the tunnel, asked with a start in full mode.
struct BlockChoice {
    // Private ranges, link-local and multicast stay reachable: printers, shares.
    bool allow_lan = true;

    bool operator==(const BlockChoice&) const = default;
};

enum class ConnectionPhase { Disconnected, Connecting, Connected, Disconnecting };

struct ConnectionState {
    ConnectionPhase phase = ConnectionPhase::Disconnected;
    // Milliseconds since the Unix epoch at which this phase began; while connected, the engine
    // process's own start.
    std::int64_t since_ms = 0;
    // The text of the last failure.
    std::optional<std::string> error;
    // The last delay through the tunnel, as the engine measured it; only ever set while
    // connected, and nothing after a failed measurement.
    std::optional<int> latency_ms;
    // False only while connected after kUnreachableAfterFailures failed delays in a row: the
    // engine runs but traffic does not get through.
    bool reachable = true;
    // Why the phase is what it is when the user did not ask for it, such as an engine being
    // restarted after sleep or a change of network.
    // (Given a default so that a state spelled without it means none.)
    std::optional<std::string> reason = std::nullopt;
    // The engine service blocks the internet outside the tunnel for this connection: kept while
    // the engine is down, until the user disconnects or lifts it.
    bool blocking = false;

    bool operator==(const ConnectionState&) const = default;
};

enum class ConnectionEvent {
    StartAsked,
    Started,
    StartFailed,
    // The start failed before launching because the old engine could not be ended: it still runs.
    StartFailedEngineKept,
    StopAsked,
    Stopped,
    StopFailed,
    EngineEnded,
    EngineAdopted,
    // After sleep or a change of network: the tunnel failed its check and the engine is started
    // again; the connection keeps its start while that succeeds.
    RecoveryStarted,
    Recovered,
    // The restarted engine's tunnel still carries nothing: the user is told.
    RecoveryFailedUnreachable,
    // A start asked while connected (a change of mode or services) succeeded: the connection goes
    // on with the new engine and keeps its start, or, when the old engine could not be ended,
    // with the old one, the failure told.
    Replaced,
    ReplaceFailedEngineKept,
};

// What an event brings with it.
struct EventFacts {
    std::int64_t now_ms = 0;
    // The running engine's start, for events that lead to "connected".
    std::int64_t engine_started_ms = 0;
    // The failure's text, for the failure events.
    std::string failure;
};

// The state after `event`, or nothing when the table has no row for it (the event is refused or,
// for the engine's own end, meaningless in this phase). The latency is dropped and reachable set
// again at every change of phase: a figure belongs to one connection.
std::optional<ConnectionState> next_state(const ConnectionState& current, ConnectionEvent event,
                                          const EventFacts& facts);

inline constexpr int kUnreachableAfterFailures = 3;

// A delay measurement applied to a connected state: its figure, or nothing, and reachable until
// `failures_in_row` (this one included) reaches kUnreachableAfterFailures. One success clears it.
ConnectionState after_delay(const ConnectionState& current, std::optional<int> delay_ms,
                            int failures_in_row);

const char* phase_name(ConnectionPhase phase);

// {"state", "since", "error", "latencyMs", "reachable", "reason", "blocking"}: the one shape shown
// to the page, the companion and the engine service's clients. Both ways are written from one table
// of the members in state.cpp.
nlohmann::json to_json(const ConnectionState& state);
// The shape read back: nothing when "state" or "since" is missing or of the wrong kind, or
// "reachable" is not a boolean (absent is reachable); an optional text or figure of another kind
// is nothing.
std::optional<ConnectionState> from_json(const nlohmann::json& json);

}  // namespace corvane
