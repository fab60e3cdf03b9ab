#include "core/connection/service_client_connection.h"

#include <future>

#include "core/connection/owning_connection.h"
#include "core/connection/service_protocol.h"
#include "core/engine/configuration_policy.h"
#include "core/engine/controller.h"

namespace corvane {

#ifndef _WIN32
ServiceClientConnection::Connect engine_service_connector(std::filesystem::path socket) {
    return [socket = std::move(socket)] { return connect_root_service(socket); };
}
#endif

ServiceClientConnection::ServiceClientConnection(Connect connect, ConfigDir config_dir)
    : connect_(std::move(connect)), config_dir_(std::move(config_dir)) {
    state_.since_ms = wall_clock_ms();
}

ServiceClientConnection::~ServiceClientConnection() {
    shutdown();
}

void ServiceClientConnection::set_listener(Listener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void ServiceClientConnection::open() {
    std::unique_lock lock(mutex_);
    if (!ensure_connected(lock)) {
        apply({ConnectionPhase::Disconnected, wall_clock_ms(), std::string(kServiceLost), {}});
        return;
    }
    // The first state anyone reads is the service's (an engine already running shows as
    // connected at once), so the wait for the subscription's reply is short and bounded.
    answered_.wait_for(lock, std::chrono::seconds(2), [this] { return subscribed_ || !client_; });
}

bool ServiceClientConnection::ensure_connected(std::unique_lock<std::mutex>& lock) {
    if (client_)
        return true;
    if (closing_)
        return false;
    Result<std::unique_ptr<LocalClient>> connected = connect_();
    if (!connected.ok())
        return false;
    client_ = std::shared_ptr<LocalClient>(std::move(connected).value());
    const std::uint64_t generation = ++generation_;
    readers_.emplace_back([this, client = client_, generation] { read(client, generation); });
    // The subscription's reply carries the state, and the events follow from there.
    subscribe_id_ = next_id_++;
    subscribed_ = false;
    ServiceRequest subscribe;
    subscribe.id = subscribe_id_;
    subscribe.kind = RequestKind::Subscribe;
    return send(lock, encode_request(subscribe)).ok();
}

Result<void> ServiceClientConnection::send(std::unique_lock<std::mutex>&, const std::string& line) {
    if (!client_)
        return fail(kServiceLost);
    return client_->send(line);
}

Result<void> ServiceClientConnection::request_start(std::string config_json, Done done) {
    return request_start_with(std::move(config_json), std::nullopt, std::move(done));
}

Result<void> ServiceClientConnection::request_start_with(std::string config_json,
                                                         std::optional<BlockChoice> block,
                                                         Done done) {
    // The service takes the configuration as JSON; the program's text is parsed once here.
    nlohmann::json config = nlohmann::json::parse(config_json, nullptr, false);
    if (!config.is_object())
        return fail(kConfigNotObject);
    std::unique_lock lock(mutex_);
    // A start or a stop is still on its way.
    if (!waiting_.empty() || closing_ || exit_stop_asked_)
        return fail(kConnectionBusy);
    if (!ensure_connected(lock))
        return fail(kServiceLost);
    ServiceRequest request;
    request.id = next_id_++;
    request.kind = RequestKind::Start;
    request.config = std::move(config);
    request.block = block;
    waiting_[request.id] = std::move(done);
    if (Result<void> sent = send(lock, encode_request(request)); !sent.ok()) {
        waiting_.erase(request.id);
        return fail(kServiceLost);
    }
    return {};
}

void ServiceClientConnection::request_stop(Done done) {
    request_answered(RequestKind::Stop, std::move(done));
}

void ServiceClientConnection::request_end_block(Done done) {
    request_answered(RequestKind::EndBlock, std::move(done));
}

void ServiceClientConnection::request_answered(RequestKind kind, Done done) {
    std::unique_lock lock(mutex_);
    ServiceRequest request;
    request.id = next_id_++;
    request.kind = kind;
    if (ensure_connected(lock)) {
        waiting_[request.id] = done;
        if (send(lock, encode_request(request)).ok())
            return;
        waiting_.erase(request.id);
    }
    // Told on a thread of its own, as an answer from the service would be.
    lock.unlock();
    std::thread([done = std::move(done)] { done(fail(kServiceLost)); }).detach();
}

Result<std::vector<EngineLogLine>> ServiceClientConnection::engine_log(
    std::optional<std::int64_t> after) {
    std::unique_lock lock(mutex_);
    if (closing_ || !ensure_connected(lock))
        return fail(kServiceLost);
    ServiceRequest request;
    request.id = next_id_++;
    request.kind = RequestKind::Log;
    request.after = after;
    logs_[request.id];
    if (Result<void> sent = send(lock, encode_request(request)); !sent.ok()) {
        logs_.erase(request.id);
        return fail(sent.error());
    }
    // The reply is a read of a file on the service's side: short, but bounded all the same.
    answered_.wait_for(lock, std::chrono::seconds(5),
                       [&] { return logs_[request.id].has_value() || !client_ || closing_; });
    std::optional<Result<nlohmann::json>> reply = std::move(logs_[request.id]);
    logs_.erase(request.id);
    if (!reply)
        return fail(kServiceLost);
    if (!reply->ok())
        return fail(reply->error());
    std::optional<std::vector<EngineLogLine>> lines = engine_log_from_json(reply->value());
    if (!lines)
        return fail(kBadServiceReply);
    return std::move(*lines);
}

std::optional<TrafficSource> ServiceClientConnection::traffic_source() const {
    std::lock_guard lock(mutex_);
    if (state_.phase != ConnectionPhase::Connected)
        return std::nullopt;
    if (traffic_id_ == 0 && client_ && !closing_) {
        ServiceRequest request;
        request.id = next_id_++;
        request.kind = RequestKind::TrafficLine;
        if (client_->send(encode_request(request)).ok())
            traffic_id_ = request.id;
    }
    return traffic_;
}

void ServiceClientConnection::stop_for_exit() {
    {
        std::lock_guard lock(mutex_);
        if (exit_stop_asked_ || closing_)
            return;
        exit_stop_asked_ = true;
        // Nothing of this user's runs or blocks: nothing to ask the service for. A block is
        // lifted by the stop, so quitting never leaves the network shut.
        if (state_.phase == ConnectionPhase::Disconnected && !state_.blocking && waiting_.empty())
            return;
    }
    std::promise<void> stopped;
    request_stop([&stopped](const Result<std::string>&) { stopped.set_value(); });
    stopped.get_future().wait();
}

void ServiceClientConnection::shutdown() {
    std::vector<std::thread> readers;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        if (client_)
            client_->shutdown();
        readers.swap(readers_);
    }
    for (std::thread& reader : readers) {
        if (reader.joinable())
            reader.join();
    }
}

ConnectionState ServiceClientConnection::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void ServiceClientConnection::read(std::shared_ptr<LocalClient> client, std::uint64_t generation) {
    LineReader reader;
    for (;;) {
        const Result<std::string> bytes = client->receive();
        if (!bytes.ok() || bytes.value().empty())
            break;
        reader.feed(bytes.value());
        bool too_long = false;
        while (std::optional<std::string> line = reader.next(too_long)) {
            if (!too_long)
                handle(*line);
        }
    }
    lost(generation);
}

void ServiceClientConnection::handle(const std::string& line) {
    const std::optional<ServiceReply> reply = parse_reply(line);
    if (!reply)
        return;
    Done done;
    Result<std::string> result = std::string();
    {
        std::lock_guard lock(mutex_);
        if (reply->state)
            apply(*reply->state);
        if (reply->is_event || !reply->id)
            return;
        if (*reply->id == subscribe_id_) {
            subscribed_ = true;
            answered_.notify_all();
            return;
        }
        if (*reply->id == traffic_id_) {
            // Another user's engine, or none: nothing is read, and nothing asked again until
            // the state changes.
            traffic_ = reply->ok ? reply->traffic : std::nullopt;
            if (traffic_ && listener_)
                listener_(state_);
            return;
        }
        if (const auto log = logs_.find(*reply->id); log != logs_.end()) {
            log->second = reply->ok ? Result<nlohmann::json>(reply->lines)
                                    : Result<nlohmann::json>(fail(reply->error));
            answered_.notify_all();
            return;
        }
        const auto found = waiting_.find(*reply->id);
        if (found == waiting_.end())
            return;
        done = std::move(found->second);
        waiting_.erase(found);
        if (!reply->ok)
            result = fail(reply->error);
        else
            result = std::string(state_.phase == ConnectionPhase::Connected ? kConnected
                                                                            : kDisconnected);
    }
    if (done)
        done(result);
}

// The service went away (stopped, restarted, or never answered): the program can't tell what the
// engine does now, so it says so instead of showing a state it no longer knows.
void ServiceClientConnection::lost(std::uint64_t generation) {
    std::map<std::int64_t, Done> unanswered;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_)
            return;
        client_.reset();
        answered_.notify_all();
        unanswered.swap(waiting_);
        if (!closing_)
            apply({ConnectionPhase::Disconnected, wall_clock_ms(), std::string(kServiceLost), {}});
    }
    for (auto& [id, done] : unanswered) {
        if (done)
            done(fail(kServiceLost));
    }
}

void ServiceClientConnection::apply(const ConnectionState& state) {
    if (state == state_)
        return;
    // A new phase may be a new engine (a restart keeps "connected" but not its since): its line
    // is asked for again.
    if (state.phase != ConnectionPhase::Connected || state.since_ms != state_.since_ms) {
        traffic_id_ = 0;
        traffic_.reset();
    }
    state_ = state;
    if (listener_)
        listener_(state_);
}

}  // namespace corvane
