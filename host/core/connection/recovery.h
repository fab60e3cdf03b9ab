#pragma once
// The tunnel after sleep or a change of network. An engine that lived through either still runs,
// but its tunnel's routes and sockets may belong to a network that is gone, and traffic then
// stops while the state says connected. So, while connected, a resume or a change of network is
// followed by a check through the tunnel, a restart of the engine when it fails, and word to the
// user when even that did not help.
//
// RecoveryTrigger decides when a check is due; recover() runs one. Both are free of threads and
// clocks of their own: the connection service drives them on its worker, tests with a fake clock.

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/platform.h"

namespace corvane {

inline constexpr const char* kRecoveringReason = "Восстановление подключения…";
inline constexpr const char* kUnreachableAfterChange =
    "Нет связи после смены сети. Переподключитесь или проверьте сеть.";

struct RecoveryTiming {
    // A burst of changes (a link going down and up, routes withdrawn and added) gives one check,
    // this long after the last of them.
    std::chrono::milliseconds quiet{2000};
    // How long the network may take to carry traffic again before the engine is blamed; checks
    // are repeated within it.
    std::chrono::milliseconds settle{5000};
    std::chrono::milliseconds retry{1000};
    // The wall clock moving ahead of the monotonic one by this much means the machine slept
    // (the monotonic clock stops meanwhile).
    std::chrono::milliseconds wall_jump{3000};
};

// Whether traffic gets through the running engine's tunnel.
class TunnelProbe {
  public:
    virtual ~TunnelProbe() = default;
    virtual bool passes() = 0;
};

// When a check is due. Times are milliseconds: `steady` from a monotonic clock, `wall` since the
// Unix epoch.
class RecoveryTrigger {
  public:
    explicit RecoveryTrigger(RecoveryTiming timing = {}) : timing_(timing) {}

    // A change the system reported. A suspend is only recorded: nothing is stopped before sleep
    // (an engine that lives through a short sleep is the common good case).
    void note(SystemChange change, std::int64_t steady_ms);
    // The watcher's regular look at the clocks. Desktops may drop the resume signal, so after a
    // recorded suspend a jump of the wall clock counts as the resume.
    void watch(std::int64_t steady_ms, std::int64_t wall_ms);
    // True, once, when a check is due now.
    bool take_due(std::int64_t steady_ms);
    // Forgets a pending check: the connection it was for is gone, or one is running now.
    void drop_pending() { due_ms_.reset(); }
    bool pending() const { return due_ms_.has_value(); }

  private:
    RecoveryTiming timing_;
    std::optional<std::int64_t> due_ms_;
    bool suspended_ = false;
    std::optional<std::int64_t> clock_offset_ms_;
};

// The steps of one check, performed by the connection's owner.
class RecoverySteps {
  public:
    virtual ~RecoverySteps() = default;
    // A monotonic clock, in milliseconds.
    virtual std::int64_t now_ms() = 0;
    // Waits until then; false when the user asked for something meanwhile, which wins.
    virtual bool wait_until(std::int64_t steady_ms) = 0;
    // True when the check should give way: the user asked for something, or the connection is
    // no longer up.
    virtual bool interrupted() = 0;
    virtual bool tunnel_passes() = 0;
    // Starts a new engine process with the configuration the running one has: a reload inside
    // the old one would not bring back a tunnel whose network went away. Shows `connecting` with
    // kRecoveringReason meanwhile; afterwards `connected` with the connection's original start,
    // or `disconnected` with the failure. True when the new engine runs.
    virtual bool restart_engine() = 0;
    // Shows `connected` with the tunnel unreachable and kUnreachableAfterChange for the user.
    virtual void report_unreachable() = 0;
};

enum class RecoveryOutcome {
    // The tunnel carried traffic: nothing was done.
    Passed,
    // The restarted engine carries traffic.
    Restored,
    // It does not, and the user was told.
    Unreachable,
    // The new engine did not start; the connection is down with that failure.
    RestartFailed,
    // The user asked for something, or the connection went down by itself, before the end.
    GaveWay,
};

// One check: up to `settle` for the tunnel to carry traffic; failing, one restart and again up to
// `settle`; failing still, the user is told, once.
RecoveryOutcome recover(RecoverySteps& steps, const RecoveryTiming& timing);

}  // namespace corvane
