#include "core/connection/owning_connection.h"

#include <fstream>
#include <future>
#include <iterator>

namespace corvane {

namespace {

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

OwningConnection::OwningConnection(EngineController& engine, LoopbackHttp* control,
                                   std::function<std::int64_t()> now, ConnectionTiming timing,
                                   std::string probe_url)
    : engine_(engine),
      http_(control),
      now_(std::move(now)),
      timing_(timing),
      probe_url_(std::move(probe_url)),
      log_([&engine] { return engine.config_dir(); }) {
    state_.since_ms = now_();
}

OwningConnection::~OwningConnection() {
    shutdown();
}

void OwningConnection::set_listener(Listener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void OwningConnection::open() {
    if (engine_.adopt_recorded_engine()) {
        std::optional<ControlLine> control = adopted_control();
        std::string config = running_config();
        const std::int64_t started = started_or_now();
        std::lock_guard lock(mutex_);
        control_ = std::move(control);
        config_json_ = std::move(config);
        apply(ConnectionEvent::EngineAdopted, started);
    }
    std::lock_guard lock(mutex_);
    if (worker_.joinable() || closing_)
        return;
    worker_ = std::thread([this] { work(); });
    if (http_ != nullptr)
        measurer_ = std::thread([this] { measure(); });
}

// What an adopted engine runs with, for starting it again after a change of network.
std::string OwningConnection::running_config() {
    const Result<fs::path> dir = engine_.config_dir();
    if (!dir.ok())
        return {};
    std::ifstream in(dir.value() / "singbox.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The configuration the engine runs with names its control line and the outbound to measure.
std::optional<ControlLine> OwningConnection::adopted_control() {
    const Result<fs::path> dir = engine_.config_dir();
    if (http_ == nullptr || !dir.ok())
        return std::nullopt;
    std::ifstream in(dir.value() / "singbox.json", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::optional<ControlLineAccess> line = control_line_of(text);
    if (!line)
        return std::nullopt;
    const std::optional<LatencyTarget> target = latency_target(text);
    return ControlLine(*http_, *line, target ? target->tag : std::string(), probe_url_);
}

std::optional<TrafficSource> OwningConnection::traffic_source() const {
    std::lock_guard lock(mutex_);
    if (state_.phase != ConnectionPhase::Connected || !control_)
        return std::nullopt;
    return TrafficSource{control_->line(), tunnel_outbound_tag(config_json_), false};
}

Result<void> OwningConnection::request_start(std::string config_json, Done done) {
    {
        std::lock_guard lock(mutex_);
        if (pending_ > 0 || closing_ || exit_stop_asked_)
            return fail(kConnectionBusy);
        const bool replaces = state_.phase == ConnectionPhase::Connected;
        apply(ConnectionEvent::StartAsked);
        ++pending_;
        queue_.push_back({true, std::move(config_json), std::move(done), replaces});
    }
    work_ready_.notify_one();
    return {};
}

void OwningConnection::request_stop(Done done) {
    {
        std::lock_guard lock(mutex_);
        ++pending_;
        queue_.push_back({false, {}, std::move(done)});
    }
    work_ready_.notify_one();
}

void OwningConnection::stop_for_exit() {
    bool has_worker = false;
    {
        std::lock_guard lock(mutex_);
        if (exit_stop_asked_)
            return;
        exit_stop_asked_ = true;
        has_worker = worker_.joinable() && !closing_;
    }
    if (!has_worker) {
        (void)run_stop();
        return;
    }
    std::promise<void> stopped;
    request_stop([&stopped](const Result<std::string>&) { stopped.set_value(); });
    stopped.get_future().wait();
}

void OwningConnection::shutdown() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        pending_ -= static_cast<int>(queue_.size());
        queue_.clear();
    }
    work_ready_.notify_all();
    measure_ready_.notify_all();
    if (worker_.joinable())
        worker_.join();
    if (measurer_.joinable())
        measurer_.join();
}

ConnectionState OwningConnection::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void OwningConnection::set_tunnel_probe(TunnelProbe* probe, RecoveryTiming timing) {
    std::lock_guard lock(mutex_);
    probe_ = probe;
    recovery_timing_ = timing;
    trigger_ = RecoveryTrigger(timing);
}

void OwningConnection::notice(SystemChange change) {
    std::lock_guard lock(mutex_);
    // A suspend is remembered whatever the phase: the resume may come after a connect.
    if (change == SystemChange::Suspending || state_.phase == ConnectionPhase::Connected)
        trigger_.note(change, steady_ms());
}

void OwningConnection::work() {
    std::unique_lock lock(mutex_);
    while (!closing_) {
        if (queue_.empty()) {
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
        const Result<std::string> result =
            !job.start     ? run_stop()
            : job.replaces ? run_start(job.config_json, ConnectionEvent::Replaced,
                                       ConnectionEvent::ReplaceFailedEngineKept)
                           : run_start(job.config_json);
        // No longer pending by the time it is answered: a caller may ask again at once.
        lock.lock();
        --pending_;
        lock.unlock();
        if (job.done)
            job.done(result);
        lock.lock();
    }
}

// While connected and idle: an engine that has ended by itself is forgotten and reported, and
// what it wrote is read, which keeps its log within its cap.
void OwningConnection::check_engine(std::unique_lock<std::mutex>& lock) {
    if (state_.phase != ConnectionPhase::Connected)
        return;
    lock.unlock();
    log_.refresh();
    const bool running = engine_.is_running();
    lock.lock();
    // A request that came meanwhile has its own say about the state.
    if (!running && queue_.empty() && state_.phase == ConnectionPhase::Connected)
        apply(ConnectionEvent::EngineEnded);
}

// One check after a change, on the worker, with the lock held except while the probe and the
// engine work.
class OwningConnection::Recovery final : public RecoverySteps {
  public:
    Recovery(OwningConnection& service, std::unique_lock<std::mutex>& lock)
        : service_(service), lock_(lock) {}

    std::int64_t now_ms() override { return steady_ms(); }

    bool wait_until(std::int64_t steady_deadline_ms) override {
        const std::chrono::steady_clock::time_point deadline{
            std::chrono::milliseconds(steady_deadline_ms)};
        service_.work_ready_.wait_until(lock_, deadline, [this] { return asked(); });
        return !asked();
    }

    bool interrupted() override {
        return asked() || service_.state_.phase != ConnectionPhase::Connected;
    }

    // The engine's own delay through the tunnel, unless a test gave a probe of its own. Not
    // counted against the connection's reachability: this check decides that itself.
    bool tunnel_passes() override {
        TunnelProbe* probe = service_.probe_;
        std::optional<ControlLine> control = service_.control_;
        if (probe == nullptr && (!control || !control->measures()))
            return true;
        lock_.unlock();
        const bool passes = probe != nullptr ? probe->passes() : control->probe_delay().ok();
        lock_.lock();
        return passes;
    }

    // The same start as the user's, with a new control line, ready before it counts.
    bool restart_engine() override {
        service_.apply(ConnectionEvent::RecoveryStarted);
        const std::string config = service_.config_json_;
        lock_.unlock();
        const Result<std::string> result = service_.run_start(config, ConnectionEvent::Recovered);
        lock_.lock();
        return result.ok();
    }

    void report_unreachable() override {
        service_.apply(ConnectionEvent::RecoveryFailedUnreachable);
    }

  private:
    // The user's requests, and the program's exit, come before any check.
    bool asked() const { return service_.closing_ || !service_.queue_.empty(); }

    OwningConnection& service_;
    std::unique_lock<std::mutex>& lock_;
};

void OwningConnection::recover_if_due(std::unique_lock<std::mutex>& lock) {
    const std::int64_t now = steady_ms();
    trigger_.watch(now, now_());
    if (!trigger_.take_due(now))
        return;
    // Without a way to check the tunnel nothing is known against it.
    if ((probe_ == nullptr && (!control_ || !control_->measures())) || config_json_.empty() ||
        state_.phase != ConnectionPhase::Connected)
        return;
    Recovery steps(*this, lock);
    recover(steps, recovery_timing_);
}

// The configuration as the engine may run it, or the policy's refusal.
Result<std::string> OwningConnection::confined_config(const std::string& config_json) {
    const nlohmann::json parsed = nlohmann::json::parse(config_json, nullptr, false);
    const Result<fs::path> folder = engine_.engine_folder();
    if (!folder.ok())
        return fail(folder.error());
    Result<nlohmann::json> confined = apply_configuration_policy(parsed, folder.value());
    if (!confined.ok())
        return fail(confined.error());
    return confined.value().dump();
}

Result<std::string> OwningConnection::run_start(const std::string& config_json,
                                                ConnectionEvent on_success,
                                                ConnectionEvent on_engine_kept) {
    const Result<std::string> confined = confined_config(config_json);
    if (!confined.ok()) {
        // Refused before anything was stopped: an engine that runs stays the connection.
        const std::optional<std::int64_t> started = engine_.engine_started_ms();
        std::lock_guard lock(mutex_);
        if (started)
            apply(on_engine_kept, *started, confined.error());
        else
            apply(ConnectionEvent::StartFailed, 0, confined.error());
        return fail(confined.error());
    }
    std::string config = confined.value();
    std::optional<ControlLine> control;
    if (http_ != nullptr) {
        const Result<ControlLineAccess> line = new_control_line(*http_);
        if (!line.ok()) {
            std::lock_guard lock(mutex_);
            apply(ConnectionEvent::StartFailed, 0, kLaunchFailedPrefix + line.error());
            return fail(kLaunchFailedPrefix + line.error());
        }
        const std::optional<LatencyTarget> target = latency_target(config);
        config = with_control_line(config, line.value());
        control.emplace(*http_, line.value(), target ? target->tag : std::string(), probe_url_);
    }
    log_.begin_launch();
    Result<std::string> result = engine_.start(config);
    if (result.ok() && control) {
        if (Result<void> ready = await_ready(*control); !ready.ok())
            result = fail(ready.error());
    } else if (!result.ok() && result.error() == kEngineDidNotStart) {
        // Ended during the launch itself: its own words say why.
        if (const std::optional<std::string> words = log_.launch_failure_text())
            result = fail(not_started_text(*words));
    }
    const std::optional<std::int64_t> started = engine_.engine_started_ms();
    std::lock_guard lock(mutex_);
    if (result.ok()) {
        control_ = std::move(control);
        config_json_ = config_json;
        apply(on_success, started.value_or(now_()));
    } else if (started) {
        // The old engine could not be ended, so none was launched: it is still the connection.
        apply(on_engine_kept, *started, result.error());
    } else {
        apply(ConnectionEvent::StartFailed, 0, result.error());
    }
    return result;
}

// Connected only once the engine answers: one that ends first or never answers is a failed
// start, told in the engine's own words where it left any.
Result<void> OwningConnection::await_ready(ControlLine& control) {
    const Readiness readiness =
        control.wait_until_ready([this] { return engine_.is_running(); }, timing_.ready);
    if (readiness == Readiness::Ready)
        return {};
    if (readiness == Readiness::NoAnswer) {
        // An engine that cannot be ended keeps its record: the next stop or start retries.
        (void)engine_.stop();
        return fail(no_answer_text(timing_.ready.limit));
    }
    const std::optional<std::string> words = log_.launch_failure_text();
    return fail(words ? not_started_text(*words) : std::string(kEngineDidNotStart));
}

Result<std::string> OwningConnection::run_stop() {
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

std::int64_t OwningConnection::started_or_now() {
    return engine_.engine_started_ms().value_or(now_());
}

void OwningConnection::apply(ConnectionEvent event, std::int64_t engine_started_ms,
                             std::string failure) {
    const std::optional<ConnectionState> next =
        next_state(state_, event, {now_(), engine_started_ms, std::move(failure)});
    if (!next)
        return;
    state_ = *next;
    ++generation_;
    delay_failures_ = 0;
    // A pending check belongs to the connection it was noticed for.
    if (state_.phase != ConnectionPhase::Connected)
        trigger_.drop_pending();
    measure_ready_.notify_all();
    if (listener_)
        listener_(state_);
}

// Right after connecting, then every interval: the delay through the tunnel, as the engine
// measures it. A figure belongs to the connection it was measured for.
void OwningConnection::measure() {
    std::unique_lock lock(mutex_);
    while (!closing_) {
        // Nothing to measure through: the delay stays unknown, and the tunnel is not judged by
        // that.
        if (state_.phase != ConnectionPhase::Connected || !control_ || !control_->measures()) {
            const std::uint64_t seen = generation_;
            measure_ready_.wait(lock, [&] { return closing_ || generation_ != seen; });
            continue;
        }
        const std::uint64_t generation = generation_;
        ControlLine control = *control_;
        lock.unlock();
        const Result<int> delay = control.probe_delay();
        lock.lock();
        if (closing_)
            return;
        record_delay(generation, delay);
        measure_ready_.wait_for(lock, timing_.latency_interval,
                                [&] { return closing_ || generation_ != generation; });
    }
}

void OwningConnection::record_delay(std::uint64_t generation, const Result<int>& delay) {
    if (generation_ != generation)
        return;
    delay_failures_ = delay.ok() ? 0 : delay_failures_ + 1;
    const ConnectionState next = after_delay(
        state_, delay.ok() ? std::optional<int>(delay.value()) : std::nullopt, delay_failures_);
    if (next == state_)
        return;
    state_ = next;
    if (listener_)
        listener_(state_);
}

Result<int> OwningConnection::check_tunnel() {
    std::unique_lock lock(mutex_);
    if (state_.phase != ConnectionPhase::Connected || !control_)
        return fail("not connected");
    if (!control_->measures())
        return fail("no outbound to measure through");
    const std::uint64_t generation = generation_;
    ControlLine control = *control_;
    lock.unlock();
    const Result<int> delay = control.probe_delay();
    lock.lock();
    record_delay(generation, delay);
    return delay;
}

Result<std::vector<EngineLogLine>> OwningConnection::engine_log(std::optional<std::int64_t> after) {
    return log_.lines_after(after);
}

}  // namespace corvane
