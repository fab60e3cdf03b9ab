/*
 * Runs engine starts and stops one at a time on a worker thread and keeps the connection state
 * that they lead to. Requests go into a queue under mutex_; the worker takes each job, calls the
 * engine without the lock, then locks again and passes the outcome to apply, which moves the state
 * through next_state and tells the listener. Between jobs the worker looks for an engine that
 * ended by itself and for a recovery that is due. A second thread, run only when there is a timer,
 * measures latency and uses generation_ to drop figures of an earlier state.
 */
#include "core/connection_service.h"

#include <fstream>
#include <future>
#include <iterator>

namespace corvane {

namespace {

// Used for recovery deadlines, which must not move when the wall clock is set; the times kept in
// the state come from now_.
std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ConnectionService::ConnectionService(SingBoxManager& engine, ConnectTimer* timer,
                                     std::function<std::int64_t()> now, ConnectionTiming timing)
    : engine_(engine), timer_(timer), now_(std::move(now)), timing_(timing) {
    // Reads the member, since the parameter now has been moved from.
    state_.since_ms = now_();
}

ConnectionService::~ConnectionService() {
    shutdown();
}

void ConnectionService::set_listener(Listener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void ConnectionService::open() {
    // Adoption comes before the threads start, so their first look at the state already sees an
    // engine left running.
    if (engine_.adopt_recorded_engine()) {
        // The configuration the engine runs with tells where its server is.
        std::optional<LatencyTarget> target;
        std::string config;
        // An unreadable directory or file leaves the configuration empty. The engine is still
        // adopted, but recover_if_due will not restart it, having nothing to start it with.
        if (const Result<fs::path> dir = engine_.config_dir(); dir.ok()) {
            std::ifstream in(dir.value() / "singbox.json", std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
            target = latency_target(text);
            config = text;
        }
        const std::int64_t started = started_or_now();
        std::lock_guard lock(mutex_);
        target_ = target;
        config_json_ = std::move(config);
        apply(ConnectionEvent::EngineAdopted, started);
    }
    std::lock_guard lock(mutex_);
    // A second call starts no second pair of threads, and a call after shutdown starts none.
    if (worker_.joinable() || closing_)
        return;
    worker_ = std::thread([this] { work(); });
    if (timer_ != nullptr)
        measurer_ = std::thread([this] { measure(); });
}

Result<void> ConnectionService::request_start(std::string config_json, Done done) {
    {
        std::lock_guard lock(mutex_);
        // pending_ counts the running job as well as the queued ones, so a start is refused until
        // the worker is done with both. The state changes to connecting here, before the worker
        // wakes, and the caller sees it at once.
        if (pending_ > 0 || closing_ || exit_stop_asked_)
            return fail(kConnectionBusy);
        apply(ConnectionEvent::StartAsked);
        ++pending_;
        queue_.push_back({true, std::move(config_json), std::move(done)});
    }
    work_ready_.notify_one();
    return {};
}

// Unlike a start, a stop is accepted behind other jobs. StopAsked is applied later, in run_stop,
// because the transition table has no row for it while a start is still connecting.
void ConnectionService::request_stop(Done done) {
    {
        std::lock_guard lock(mutex_);
        ++pending_;
        queue_.push_back({false, {}, std::move(done)});
    }
    work_ready_.notify_one();
}

void ConnectionService::stop_for_exit() {
    bool has_worker = false;
    {
        std::lock_guard lock(mutex_);
        if (exit_stop_asked_)
            return;
        // Set before the stop is queued, so that no new start can get in behind it. A second call
        // returns at once without waiting for the first.
        exit_stop_asked_ = true;
        has_worker = worker_.joinable() && !closing_;
    }
    // With no worker to take a job, waiting for one would never end, so the stop runs on the
    // calling thread.
    if (!has_worker) {
        (void)run_stop();
        return;
    }
    std::promise<void> stopped;
    // The callback refers to a local promise, which lives long enough because this function waits
    // for it. The wait also means that this must not be called from the worker, for instance
    // inside a Done callback.
    request_stop([&stopped](const Result<std::string>&) { stopped.set_value(); });
    stopped.get_future().wait();
}

void ConnectionService::shutdown() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        // Only queued jobs are subtracted; the worker takes off the running one itself. With one
        // running and two queued, 3 becomes 1 here and 0 when the job ends. Dropped jobs get no
        // callback.
        pending_ -= static_cast<int>(queue_.size());
        queue_.clear();
    }
    work_ready_.notify_all();
    measure_ready_.notify_all();
    // The joins happen without the lock, which both threads need in order to finish. The joinable
    // tests allow the destructor to call this again.
    if (worker_.joinable())
        worker_.join();
    if (measurer_.joinable())
        measurer_.join();
}

ConnectionState ConnectionService::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void ConnectionService::set_tunnel_probe(TunnelProbe* probe, RecoveryTiming timing) {
    std::lock_guard lock(mutex_);
    probe_ = probe;
    recovery_timing_ = timing;
    // A new trigger replaces the old one, so changes noted before this call are not carried over.
    trigger_ = RecoveryTrigger(timing);
}

// Only records the change and does not wake the worker, which looks at the trigger on its next
// idle pass, after at most about one watch_interval if it is waiting.
void ConnectionService::notice(SystemChange change) {
    std::lock_guard lock(mutex_);
    // A suspend is remembered whatever the phase: the resume may come after a connect.
    if (change == SystemChange::Suspending || state_.phase == ConnectionPhase::Connected)
        trigger_.note(change, steady_ms());
}

void ConnectionService::work() {
    std::unique_lock lock(mutex_);
    while (!closing_) {
        if (queue_.empty()) {
            // The timeout drives the idle checks: a wait that ends with an empty queue means no
            // request came for one watch_interval.
            work_ready_.wait_for(lock, timing_.watch_interval,
                                 [this] { return closing_ || !queue_.empty(); });
            if (closing_)
                return;
            if (queue_.empty()) {
                check_engine(lock);
                recover_if_due(lock);
                continue;
            }
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        const Result<std::string> result = job.start ? run_start(job.config_json) : run_stop();
        // No longer pending by the time it is answered: a caller may ask again at once.
        lock.lock();
        --pending_;
        lock.unlock();
        // Called without the lock, so the callback may use methods that take mutex_, such as
        // request_start.
        if (job.done)
            job.done(result);
        lock.lock();
    }
}

// While connected and idle: an engine that has ended by itself is forgotten and reported.
void ConnectionService::check_engine(std::unique_lock<std::mutex>& lock) {
    if (state_.phase != ConnectionPhase::Connected)
        return;
    // The lock is released for the engine call so that requests and state() do not wait for it;
    // the phase is therefore tested again afterwards.
    lock.unlock();
    const bool running = engine_.is_running();
    lock.lock();
    // A request that came meanwhile has its own say about the state.
    if (!running && queue_.empty() && state_.phase == ConnectionPhase::Connected)
        apply(ConnectionEvent::EngineEnded);
}

// One check after a change, on the worker, with the lock held except while the probe and the
// engine work.
class ConnectionService::Recovery final : public RecoverySteps {
  public:
    Recovery(ConnectionService& service, std::unique_lock<std::mutex>& lock)
        : service_(service), lock_(lock) {}

    std::int64_t now_ms() override { return steady_ms(); }

    bool wait_until(std::int64_t steady_deadline_ms) override {
        const std::chrono::steady_clock::time_point deadline{
            std::chrono::milliseconds(steady_deadline_ms)};
        // True means the deadline passed undisturbed; a request or closing ends the wait early and
        // gives false.
        service_.work_ready_.wait_until(lock_, deadline, [this] { return asked(); });
        return !asked();
    }

    bool interrupted() override {
        return asked() || service_.state_.phase != ConnectionPhase::Connected;
    }

    bool tunnel_passes() override {
        lock_.unlock();
        const bool passes = service_.probe_->passes();
        lock_.lock();
        return passes;
    }

    bool restart_engine() override {
        service_.apply(ConnectionEvent::RecoveryStarted);
        // Copied under the lock, because the engine start below runs without it.
        const std::string config = service_.config_json_;
        lock_.unlock();
        const Result<std::string> result = service_.engine_.start(config);
        const std::optional<std::int64_t> started = service_.engine_.engine_started_ms();
        lock_.lock();
        // Three outcomes: the new engine runs, the start failed but an engine still runs, or none
        // runs. The start time, read right after the attempt, tells the last two apart.
        if (result.ok())
            service_.apply(ConnectionEvent::Recovered);
        else if (started)
            service_.apply(ConnectionEvent::StartFailedEngineKept, *started, result.error());
        else
            service_.apply(ConnectionEvent::StartFailed, 0, result.error());
        return result.ok();
    }

    void report_unreachable() override {
        service_.apply(ConnectionEvent::RecoveryFailedUnreachable);
    }

  private:
    // The user's requests, and the program's exit, come before any check.
    bool asked() const { return service_.closing_ || !service_.queue_.empty(); }

    ConnectionService& service_;
    std::unique_lock<std::mutex>& lock_;
};

void ConnectionService::recover_if_due(std::unique_lock<std::mutex>& lock) {
    const std::int64_t now = steady_ms();
    // Runs on every idle pass, whatever the phase, and gives the trigger both the steady and the
    // wall clock.
    trigger_.watch(now, now_());
    if (!trigger_.take_due(now))
        return;
    if (probe_ == nullptr || config_json_.empty() || state_.phase != ConnectionPhase::Connected)
        return;
    Recovery steps(*this, lock);
    recover(steps, recovery_timing_);
}

Result<std::string> ConnectionService::run_start(const std::string& config_json) {
    const Result<std::string> result = engine_.start(config_json);
    const std::optional<std::int64_t> started = engine_.engine_started_ms();
    std::lock_guard lock(mutex_);
    if (result.ok()) {
        // Target and configuration are stored before apply wakes the measurer, and under the same
        // lock, so it never sees the new connection with the old target. A failed start leaves
        // both as they were.
        target_ = latency_target(config_json);
        config_json_ = config_json;
        apply(ConnectionEvent::Started, started.value_or(now_()));
    } else if (started) {
        // The old engine could not be ended, so none was launched: it is still the connection.
        apply(ConnectionEvent::StartFailedEngineKept, *started, result.error());
    } else {
        // The 0 is never shown: the table's row for StartFailed takes the current time.
        apply(ConnectionEvent::StartFailed, 0, result.error());
    }
    return result;
}

Result<std::string> ConnectionService::run_stop() {
    {
        std::lock_guard lock(mutex_);
        apply(ConnectionEvent::StopAsked);
    }
    const Result<std::string> result = engine_.stop();
    const std::int64_t started = started_or_now();
    std::lock_guard lock(mutex_);
    if (result.ok())
        apply(ConnectionEvent::Stopped);
    else
        apply(ConnectionEvent::StopFailed, started);
    return result;
}

std::int64_t ConnectionService::started_or_now() {
    return engine_.engine_started_ms().value_or(now_());
}

// The caller must hold mutex_. The listener is called under it too, so it hears changes in order
// but must not call back into a method that locks mutex_.
void ConnectionService::apply(ConnectionEvent event, std::int64_t engine_started_ms,
                              std::string failure) {
    const std::optional<ConnectionState> next =
        next_state(state_, event, {now_(), engine_started_ms, std::move(failure)});
    // An event without a row for the current phase changes nothing and is not reported.
    if (!next)
        return;
    state_ = *next;
    ++generation_;
    // A pending check belongs to the connection it was noticed for.
    if (state_.phase != ConnectionPhase::Connected)
        trigger_.drop_pending();
    measure_ready_.notify_all();
    if (listener_)
        listener_(state_);
}

// Right after connecting, then every interval: the TCP connect time to the server. A figure
// belongs to the connection it was measured for.
void ConnectionService::measure() {
    std::unique_lock lock(mutex_);
    while (!closing_) {
        if (state_.phase != ConnectionPhase::Connected || !target_) {
            // Without a connection or a target there is nothing to time, so this sleeps until
            // apply advances the generation; comparing with the value seen makes a spurious wake
            // harmless.
            const std::uint64_t seen = generation_;
            measure_ready_.wait(lock, [&] { return closing_ || generation_ != seen; });
            continue;
        }
        const std::uint64_t generation = generation_;
        const LatencyTarget target = *target_;
        lock.unlock();
        const std::optional<int> latency =
            timer_->connect_ms(target.host, target.port, timing_.latency_limit);
        lock.lock();
        if (closing_)
            return;
        // The connect ran unlocked, so the state may have changed meanwhile; its figure is then
        // dropped. An empty result replaces an older figure, and an unchanged one is not reported
        // again.
        if (generation_ == generation && state_.latency_ms != latency) {
            state_.latency_ms = latency;
            if (listener_)
                listener_(state_);
        }
        // A state change ends the pause early, so a new connection is measured at once instead of
        // after the rest of the interval.
        measure_ready_.wait_for(lock, timing_.latency_interval,
                                [&] { return closing_ || generation_ != generation; });
    }
}

}  // namespace corvane
