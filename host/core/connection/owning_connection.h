#pragma once
// The connection's owner: runs starts and stops on one worker thread, one at a time in the order
// asked, waits until a launched engine answers on its control line, watches the running engine,
// measures the delay through the tunnel, keeps the engine's log, and keeps the state that the
// page, the tray and the companion are shown.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"
#include "core/connection/connection.h"
#include "core/connection/recovery.h"
#include "core/connection/state.h"
#include "core/engine/configuration_policy.h"
#include "core/engine/control_line.h"
#include "core/engine/controller.h"
#include "core/engine/latency_target.h"
#include "core/engine/log.h"
#include "platform/platform.h"

namespace corvane {

struct ConnectionTiming {
    // How often the running engine is checked: its end by itself is noticed within this.
    std::chrono::milliseconds watch_interval{250};
    // How often the delay through the tunnel is measured while connected.
    std::chrono::milliseconds latency_interval{10000};
    // How often a launched engine is asked whether it is ready, and for how long.
    ReadyWait ready{};
};

std::int64_t wall_clock_ms();

class OwningConnection final : public Connection {
  public:
    // Without a control line (`control` null) the engine counts as ready once launched and no
    // delay is measured. `probe_url` is what the delay fetches through the tunnel.
    OwningConnection(EngineController& engine, LoopbackHttp* control,
                     std::function<std::int64_t()> now = wall_clock_ms,
                     ConnectionTiming timing = {}, std::string probe_url = kDefaultProbeUrl);
    ~OwningConnection();
    OwningConnection(const OwningConnection&) = delete;
    OwningConnection& operator=(const OwningConnection&) = delete;

    void set_listener(Listener listener) override;
    // Takes over an engine that an earlier run recorded and still runs, then starts the threads.
    void open() override;
    Result<void> request_start(std::string config_json, Done done) override;
    void request_stop(Done done) override;
    void stop_for_exit() override;
    void shutdown() override;
    ConnectionState state() const override;
    // After sleep and changes of network the tunnel is checked through the engine's control
    // line; `probe` (tests) replaces that check, `timing` the recovery's pace. Set before open().
    void set_tunnel_probe(TunnelProbe* probe, RecoveryTiming timing = {});
    // A change the system reported; any thread. Acted on only while connected.
    void notice(SystemChange change) override;
    // The configuration folder the engine's files live in.
    Result<std::filesystem::path> config_dir() override { return engine_.config_dir(); }
    Result<std::vector<EngineLogLine>> engine_log(std::optional<std::int64_t> after) override;
    void forget_engine_log() override { log_.forget_until_next_launch(); }
    // Measures the delay through the tunnel now, on the caller's thread, and applies it to the
    // state as the periodic measurement does (after a wake from sleep, say). Fails when not
    // connected, when there is no control line, or with the engine's reason.
    Result<int> check_tunnel();
    std::optional<TrafficSource> traffic_source() const override;

  private:
    struct Job {
        bool start = false;
        std::string config_json;
        Done done;
        // A start asked while connected: it replaces the engine of a connection that goes on.
        bool replaces = false;
    };

    void work();
    void measure();
    Result<std::string> confined_config(const std::string& config_json);
    // `on_success`: Started for the user's start, Replaced for one while connected, Recovered
    // for a restart after a change. `on_engine_kept`: when the old engine could not be ended.
    Result<std::string> run_start(
        const std::string& config_json, ConnectionEvent on_success = ConnectionEvent::Started,
        ConnectionEvent on_engine_kept = ConnectionEvent::StartFailedEngineKept);
    // After a launch: ready, or the failure's text with the engine ended.
    Result<void> await_ready(ControlLine& control);
    std::optional<ControlLine> adopted_control();
    std::string running_config();
    // With the lock held: a measurement made for `generation` changes the state it was made for.
    void record_delay(std::uint64_t generation, const Result<int>& delay);
    Result<std::string> run_stop();
    void check_engine(std::unique_lock<std::mutex>& lock);
    class Recovery;
    void recover_if_due(std::unique_lock<std::mutex>& lock);
    // With the lock held.
    void apply(ConnectionEvent event, std::int64_t engine_started_ms = 0, std::string failure = {});
    std::int64_t started_or_now();

    EngineController& engine_;
    LoopbackHttp* http_;
    std::function<std::int64_t()> now_;
    ConnectionTiming timing_;
    std::string probe_url_;
    Listener listener_;
    EngineLog log_;

    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable measure_ready_;
    ConnectionState state_;
    std::deque<Job> queue_;
    // Jobs queued or running.
    int pending_ = 0;
    // Counts changes of phase, so a measurement of an earlier connection is dropped.
    std::uint64_t generation_ = 0;
    // The running engine's control line, once it answered.
    std::optional<ControlLine> control_;
    int delay_failures_ = 0;
    // What the running engine was started with, for starting it again.
    std::string config_json_;
    TunnelProbe* probe_ = nullptr;
    RecoveryTiming recovery_timing_;
    RecoveryTrigger trigger_;
    bool exit_stop_asked_ = false;
    bool closing_ = false;
    std::thread worker_;
    std::thread measurer_;
};

}  // namespace corvane
