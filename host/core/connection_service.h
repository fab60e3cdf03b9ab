#pragma once
// The connection's owner: runs starts and stops on one worker thread, one at a time in the order
// asked, watches the running engine, measures the latency to its server, and keeps the state that
// the page, the tray and the companion are shown.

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
#include "core/connection.h"
#include "core/connection_state.h"
#include "core/latency_target.h"
#include "core/recovery.h"
#include "core/singbox.h"
#include "platform/platform.h"

namespace corvane {

struct ConnectionTiming {
    // How often the running engine is checked: its end by itself is noticed within this.
    std::chrono::milliseconds watch_interval{250};
    std::chrono::milliseconds latency_interval{10000};
    std::chrono::milliseconds latency_limit{2000};
};

std::int64_t wall_clock_ms();

class ConnectionService final : public Connection {
  public:
    // Without a timer no latency is measured.
    ConnectionService(SingBoxManager& engine, ConnectTimer* timer,
                      std::function<std::int64_t()> now = wall_clock_ms,
                      ConnectionTiming timing = {});
    ~ConnectionService();
    ConnectionService(const ConnectionService&) = delete;
    ConnectionService& operator=(const ConnectionService&) = delete;

    void set_listener(Listener listener) override;
    // Takes over an engine that an earlier run recorded and still runs, then starts the threads.
    void open() override;
    Result<void> request_start(std::string config_json, Done done) override;
    void request_stop(Done done) override;
    void stop_for_exit() override;
    void shutdown() override;
    ConnectionState state() const override;
    // Checks the tunnel after sleep and changes of network with `probe`, restarting the engine
    // when it fails. Set before open(); without it, changes are not acted on.
    void set_tunnel_probe(TunnelProbe* probe, RecoveryTiming timing = {});
    // A change the system reported; any thread. Acted on only while connected.
    void notice(SystemChange change);
    // The configuration folder the engine's files live in.
    Result<std::filesystem::path> config_dir() override { return engine_.config_dir(); }

  private:
    struct Job {
        bool start = false;
        std::string config_json;
        Done done;
    };

    void work();
    void measure();
    Result<std::string> run_start(const std::string& config_json);
    Result<std::string> run_stop();
    void check_engine(std::unique_lock<std::mutex>& lock);
    class Recovery;
    void recover_if_due(std::unique_lock<std::mutex>& lock);
    // With the lock held.
    void apply(ConnectionEvent event, std::int64_t engine_started_ms = 0, std::string failure = {});
    std::int64_t started_or_now();

    SingBoxManager& engine_;
    ConnectTimer* timer_;
    std::function<std::int64_t()> now_;
    ConnectionTiming timing_;
    Listener listener_;

    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable measure_ready_;
    ConnectionState state_;
    std::deque<Job> queue_;
    // Jobs queued or running.
    int pending_ = 0;
    // Counts changes of phase, so a measurement of an earlier connection is dropped.
    std::uint64_t generation_ = 0;
    std::optional<LatencyTarget> target_;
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
