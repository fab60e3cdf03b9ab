#pragma once
// What the rest of the host needs of the connection, whoever owns the engine: this process (the
// elevated launch script) or the engine service, which this process then only mirrors.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/connection/state.h"
#include "core/engine/log.h"
#include "core/engine/traffic.h"
#include "platform/platform.h"

namespace corvane {

class Connection {
  public:
    // The answer to one start or stop: its success text or its failure text.
    using Done = std::function<void(const Result<std::string>&)>;
    // Told every change of the state, in order, on the connection's own threads and with its
    // lock held: it must hand the state on and return, never call back into the connection.
    using Listener = std::function<void(const ConnectionState&)>;

    virtual ~Connection() = default;

    virtual void set_listener(Listener listener) = 0;
    // Takes over a running engine where there is one, then starts the connection's threads.
    virtual void open() = 0;
    // Queues a start. Refused at once with kConnectionBusy, changing nothing, while a start or a
    // stop is pending; `done` is then never called.
    virtual Result<void> request_start(std::string config_json, Done done) = 0;
    virtual void request_stop(Done done) = 0;
    // A start that asks for the block outside the tunnel, or for none (which lifts any block).
    // Only the engine service can keep a block, so any other connection refuses one.
    virtual Result<void> request_start_with(std::string config_json,
                                            std::optional<BlockChoice> block, Done done) {
        if (block)
            return fail(kBlockNeedsService);
        return request_start(std::move(config_json), std::move(done));
    }
    // Whether a start may ask for the block.
    virtual bool can_block() const { return false; }
    // Lifts the block and leaves the engine as it is. `done` may be called at once.
    virtual void request_end_block(Done done) { done(fail(kBlockNeedsService)); }
    // Stops once for the program's exit, after everything asked before, and waits for it. Later
    // calls return at once: however the exit was asked for, the user meets at most one
    // elevation prompt.
    virtual void stop_for_exit() = 0;
    // Ends the threads: the running job finishes, queued ones are dropped unanswered.
    virtual void shutdown() = 0;
    virtual ConnectionState state() const = 0;
    // The user's configuration folder, created with its parents.
    virtual Result<std::filesystem::path> config_dir() = 0;
    // The engine's log: its last kEngineLogKeptLines lines, or those numbered above `after`.
    virtual Result<std::vector<EngineLogLine>> engine_log(std::optional<std::int64_t> after) = 0;
    // Before a launch for another reader: the kept lines are dropped, now and as the launch
    // begins, so the log holds that launch's words alone.
    virtual void forget_engine_log() {}
    // A change the system reported (sleep, resume, a change of network); any thread. Whoever
    // runs the engine checks the tunnel after it; a connection that only mirrors another's
    // state leaves that to the owner.
    virtual void notice(SystemChange) {}
    // Where the running engine's traffic can be read: its control line and its tunnel's
    // outbound, while connected to an engine this program can reach; nothing otherwise (the
    // engine service keeps its engine's line to itself).
    virtual std::optional<TrafficSource> traffic_source() const { return std::nullopt; }
};

}  // namespace corvane
