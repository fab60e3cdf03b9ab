#include "service/engine_service.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "core/engine/configuration_policy.h"
#include "platform/platform.h"

namespace corvane {
namespace {

constexpr std::size_t kMaxOwnerBytes = 256;

// Gives no owner for a file that is missing, empty, longer than 256 bytes or has a line break
// anywhere, even at its end. The record is therefore written without a trailing newline.
std::optional<std::string> read_owner(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (text.empty() || text.size() > kMaxOwnerBytes || text.find('\n') != std::string::npos)
        return std::nullopt;
    return text;
}

struct KeptBlock {
    BlockPolicy policy;
    std::string owner;
};

std::optional<KeptBlock> read_block(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    std::optional<BlockPolicy> policy = block_policy_from_json(json);
    if (!policy || !json.contains("owner") || !json["owner"].is_string())
        return std::nullopt;
    std::string owner = json["owner"].get<std::string>();
    if (owner.empty() || owner.size() > kMaxOwnerBytes)
        return std::nullopt;
    return KeptBlock{std::move(*policy), std::move(owner)};
}

}  // namespace

EngineService::EngineService(Connection& connection, CallerAuthority& authority,
                             std::optional<std::filesystem::path> owner_file)
    : connection_(connection), authority_(authority), owner_file_(std::move(owner_file)) {
    // Assigned directly, not through set_owner, which would write the same text back to the file.
    // open later drops this owner if no engine turns out to be running.
    if (owner_file_)
        owner_ = read_owner(*owner_file_);
}

EngineService::~EngineService() {
    shutdown();
}

void EngineService::keep_blocks(Firewall& firewall, std::filesystem::path block_file) {
    firewall_ = &firewall;
    block_file_ = std::move(block_file);
}

void EngineService::open() {
    std::optional<std::string> block_failure;
    if (firewall_ != nullptr) {
        // The block this service kept is put in place again, replacing what the kernel holds;
        // a table left without its file (a removal cut short) goes.
        if (std::optional<KeptBlock> kept = read_block(*block_file_)) {
            block_ = kept->policy;
            block_owner_ = kept->owner;
            if (Result<void> applied = firewall_->block(kept->policy); !applied.ok())
                block_failure = applied.error();
        } else {
            // Nothing to tell anyone if this fails: where the platform has no firewall to ask
            // (Wine), nothing was ever put in place either.
            (void)firewall_->unblock();
        }
    }
    {
        std::lock_guard lock(mutex_);
        state_ = connection_.state();
        state_.blocking = block_.has_value();
        if (block_failure)
            state_.error = block_failure;
    }
    connection_.set_listener([this](const ConnectionState& state) { heard(state); });
    connection_.open();
    std::lock_guard lock(mutex_);
    // An owner is only kept for an engine that runs.
    if (state_.phase == ConnectionPhase::Disconnected)
        set_owner(std::nullopt);
}

void EngineService::shutdown() {
    {
        // The questions under way end within the authority's own limit.
        std::unique_lock lock(authorizing_mutex_);
        closing_ = true;
        authorized_.wait(lock, [this] { return questions_ == 0; });
    }
    control_.shutdown();
    connection_.shutdown();
}

ConnectionState EngineService::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::shared_ptr<ServiceSession> EngineService::open_session(Caller caller, Sink sink) {
    return std::make_shared<ServiceSession>(*this, std::move(caller), std::move(sink));
}

bool EngineService::owns_engine(const std::string& user) const {
    std::lock_guard lock(mutex_);
    return owner_ && *owner_ == user;
}

ConnectionState EngineService::state_for(const Caller& caller) const {
    std::lock_guard lock(mutex_);
    return state_for_locked(caller);
}

bool EngineService::started_last(const Caller& caller) const {
    const std::optional<std::string>& starter = owner_ ? owner_ : last_starter_;
    return starter && *starter == caller.user;
}

ConnectionState EngineService::state_for_locked(const Caller& caller) const {
    ConnectionState told = state_;
    if (!caller.privileged && !started_last(caller))
        told.error.reset();
    return told;
}

void EngineService::heard(const ConnectionState& state) {
    std::lock_guard lock(mutex_);
    state_ = state;
    if (state.phase == ConnectionPhase::Disconnected)
        set_owner(std::nullopt);
    // Once the tunnel is up the block is put in place again: on Windows its filter needs the
    // adapter, which only the engine makes. The replacement is one transaction either way.
    if (state.phase == ConnectionPhase::Connected && block_ && firewall_ != nullptr) {
        control_.post([this] {
            std::optional<BlockPolicy> policy;
            {
                std::lock_guard lock(mutex_);
                policy = block_;
            }
            if (!policy)
                return;
            if (Result<void> applied = firewall_->block(*policy); !applied.ok()) {
                std::lock_guard lock(mutex_);
                state_.error = applied.error();
                publish();
            }
        });
    }
    publish();
}

void EngineService::publish() {
    state_.blocking = block_.has_value();
    const std::string full = encode_state_event(state_);
    ConnectionState without_error = state_;
    without_error.error.reset();
    const std::string plain = encode_state_event(without_error);
    std::erase_if(subscribers_, [&](const std::weak_ptr<ServiceSession>& weak) {
        const std::shared_ptr<ServiceSession> session = weak.lock();
        if (!session)
            return true;
        const Caller& caller = session->caller();
        session->send(caller.privileged || started_last(caller) ? full : plain);
        return false;
    });
}

void EngineService::subscribe(const std::shared_ptr<ServiceSession>& session, std::int64_t id) {
    // The reply and the events go out under one lock, so the subscriber misses no change between
    // the state it is told and the first event.
    std::lock_guard lock(mutex_);
    const bool known = std::any_of(subscribers_.begin(), subscribers_.end(),
                                   [&](const auto& weak) { return weak.lock() == session; });
    if (!known)
        subscribers_.push_back(session);
    session->send(encode_ok(id, state_for_locked(session->caller())));
}

void EngineService::unsubscribe(const ServiceSession* session) {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [&](const std::weak_ptr<ServiceSession>& weak) {
        const std::shared_ptr<ServiceSession> held = weak.lock();
        return !held || held.get() == session;
    });
}

void EngineService::control(std::shared_ptr<ServiceSession> session, ServiceRequest request) {
    const std::string user = session->caller().user;
    {
        std::lock_guard lock(authorizing_mutex_);
        if (closing_ || !authorizing_.insert(user).second) {
            session->finish(encode_error(request.id, kConnectionBusy));
            return;
        }
        ++questions_;
    }
    std::thread([this, user, session = std::move(session), request = std::move(request)] {
        const bool allowed = authority_.may_control(session->caller());
        {
            // The question is over before any answer goes out: a request the user sends on
            // that answer is a new question, never one still pending.
            std::lock_guard lock(authorizing_mutex_);
            authorizing_.erase(user);
        }
        if (allowed) {
            control_.post([this, session, request] {
                if (request.kind == RequestKind::Start)
                    start(session, request);
                else if (request.kind == RequestKind::EndBlock)
                    end_block(session, request);
                else
                    stop(session, request);
            });
        } else {
            session->finish(encode_error(request.id, kNotAllowed));
        }
        std::lock_guard lock(authorizing_mutex_);
        --questions_;
        authorized_.notify_all();
    }).detach();
}

void EngineService::start(const std::shared_ptr<ServiceSession>& session,
                          const ServiceRequest& request) {
    const std::string& user = session->caller().user;
    std::optional<std::string> previous_owner;
    {
        std::lock_guard lock(mutex_);
        if (state_.phase != ConnectionPhase::Disconnected && owner_ && *owner_ != user) {
            session->finish(encode_error(request.id, kUsedByAnotherUser));
            return;
        }
        // Another user's block is theirs to lift, whatever this start would do with it.
        if (!may_lift_block(session->caller())) {
            session->finish(encode_error(request.id, kUsedByAnotherUser));
            return;
        }
        previous_owner = owner_;
    }
    // Refused here, before the running engine is touched. The launch applies the same policy
    // again with the engine's own folder, which only places the state files; what it refuses
    // does not depend on the folder.
    Result<nlohmann::json> confined = apply_configuration_policy(request.config, {});
    if (!confined.ok()) {
        session->finish(encode_error(request.id, confined.error()));
        return;
    }
    nlohmann::json config = std::move(confined).value();
    std::optional<BlockPolicy> block;
    if (request.block) {
        if (firewall_ == nullptr) {
            session->finish(encode_error(request.id, kBlockNeedsService));
            return;
        }
        const Result<std::string> tunnel = tunnel_interface(config);
        if (!tunnel.ok()) {
            session->finish(encode_error(request.id, tunnel.error()));
            return;
        }
        block = BlockPolicy{tunnel.value(), request.block->allow_lan};
    }
    // In place before the engine starts, so nothing leaves while the tunnel comes up; a block
    // that can't be put in place (or lifted, for a start without one) fails the start.
    if (block || block_) {
        if (Result<void> applied = apply_block(block, user); !applied.ok()) {
            session->finish(encode_error(request.id, applied.error()));
            return;
        }
    }
    {
        // Owned before the start is asked: the state it leads to is this user's, and so is the
        // log, emptied of the launches before.
        std::lock_guard log_lock(log_mutex_);
        connection_.forget_engine_log();
        std::lock_guard lock(mutex_);
        set_owner(user);
        last_starter_ = user;
    }
    const Result<void> queued =
        connection_.request_start(config.dump(), answer(session, request.id));
    if (!queued.ok()) {
        {
            std::lock_guard lock(mutex_);
            set_owner(state_.phase == ConnectionPhase::Disconnected ? std::nullopt
                                                                    : previous_owner);
        }
        session->finish(encode_error(request.id, queued.error()));
    }
}

void EngineService::stop(const std::shared_ptr<ServiceSession>& session,
                         const ServiceRequest& request) {
    const Caller& caller = session->caller();
    {
        std::lock_guard lock(mutex_);
        if ((state_.phase != ConnectionPhase::Disconnected && owner_ && *owner_ != caller.user &&
             !caller.privileged) ||
            !may_lift_block(caller)) {
            session->finish(encode_error(request.id, kNotAllowed));
            return;
        }
    }
    // A disconnect ends the block too. Lifted first: should that fail, the tunnel still runs
    // and the user is told, rather than the engine ending under a block the user can't lift.
    if (block_) {
        if (Result<void> lifted = apply_block(std::nullopt, std::nullopt); !lifted.ok()) {
            session->finish(encode_error(request.id, lifted.error()));
            return;
        }
    }
    connection_.request_stop(answer(session, request.id));
}

void EngineService::end_block(const std::shared_ptr<ServiceSession>& session,
                              const ServiceRequest& request) {
    {
        std::lock_guard lock(mutex_);
        if (!may_lift_block(session->caller())) {
            session->finish(encode_error(request.id, kNotAllowed));
            return;
        }
    }
    if (Result<void> lifted = apply_block(std::nullopt, std::nullopt); !lifted.ok()) {
        session->finish(encode_error(request.id, lifted.error()));
        return;
    }
    session->finish(encode_ok(request.id, state_for(session->caller())));
}

bool EngineService::may_lift_block(const Caller& caller) const {
    return !block_ || !block_owner_ || *block_owner_ == caller.user || caller.privileged;
}

Result<void> EngineService::apply_block(std::optional<BlockPolicy> policy,
                                        std::optional<std::string> owner) {
    if (firewall_ == nullptr)
        return policy ? Result<void>(fail(kBlockNeedsService)) : Result<void>();
    // Kept before the firewall is changed: a service that dies between the two takes the new
    // choice over at its start, never an older one.
    std::error_code ignored;
    if (policy) {
        nlohmann::json kept = block_policy_json(*policy);
        kept["owner"] = *owner;
        if (Result<void> written = write_private_file(*block_file_, kept.dump()); !written.ok())
            return fail(std::string(kBlockFailedPrefix) + written.error());
    } else {
        std::filesystem::remove(*block_file_, ignored);
    }
    const Result<void> applied = policy ? firewall_->block(*policy) : firewall_->unblock();
    std::lock_guard lock(mutex_);
    if (applied.ok()) {
        block_ = std::move(policy);
        block_owner_ = block_ ? std::move(owner) : std::nullopt;
    } else if (!policy) {
        // Still in place: kept, so a disconnect can try again and a restart puts it back.
        nlohmann::json kept = block_policy_json(*block_);
        kept["owner"] = block_owner_.value_or("");
        (void)write_private_file(*block_file_, kept.dump());
    } else {
        // The transaction is all or nothing, so the block before it (if any) still holds.
        if (block_) {
            nlohmann::json kept = block_policy_json(*block_);
            kept["owner"] = block_owner_.value_or("");
            (void)write_private_file(*block_file_, kept.dump());
        } else {
            std::filesystem::remove(*block_file_, ignored);
        }
    }
    publish();
    return applied;
}

Connection::Done EngineService::answer(std::shared_ptr<ServiceSession> session, std::int64_t id) {
    return [this, session = std::move(session), id](const Result<std::string>& result) {
        if (!result.ok()) {
            session->finish(encode_error(id, result.error()));
            return;
        }
        session->finish(encode_ok(id, state_for(session->caller())));
    };
}

std::string EngineService::log_reply(const Caller& caller, const ServiceRequest& request) {
    std::lock_guard log_lock(log_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (!started_last(caller))
            return encode_error(request.id, kNotAllowed);
    }
    const Result<std::vector<EngineLogLine>> lines = connection_.engine_log(request.after);
    if (!lines.ok())
        return encode_error(request.id, lines.error());
    return encode_ok_lines(request.id, engine_log_json(lines.value()));
}

std::string EngineService::traffic_line_reply(const Caller& caller, const ServiceRequest& request) {
    const auto starter_connected = [&] {
        std::lock_guard lock(mutex_);
        return state_.phase == ConnectionPhase::Connected && owner_ && *owner_ == caller.user;
    };
    if (!starter_connected())
        return encode_error(request.id, kNotAllowed);
    const std::optional<TrafficSource> source = connection_.traffic_source();
    // Asked again once the line is read: one read while another user's engine took this one's
    // place is not told.
    if (!source || !starter_connected())
        return encode_error(request.id, kNotAllowed);
    return encode_ok_traffic(request.id, *source);
}

// The caller holds the mutex. An unchanged owner returns early, so repeated Disconnected events
// cost no file access. Failures on the file are ignored: the owner in memory still decides for
// this run.
void EngineService::set_owner(std::optional<std::string> owner) {
    if (owner_ == owner)
        return;
    owner_ = std::move(owner);
    if (!owner_file_)
        return;
    if (owner_) {
        (void)write_private_file(*owner_file_, *owner_);
    } else {
        std::error_code ignored;
        std::filesystem::remove(*owner_file_, ignored);
    }
}

ServiceSession::ServiceSession(EngineService& service, Caller caller, EngineService::Sink sink)
    : service_(service), caller_(std::move(caller)), sink_(std::move(sink)) {}

// The bytes may hold part of a line or several lines. A malformed request is answered and reading
// goes on; false is returned only for a line over the limit, after which nothing more is read from
// this input.
bool ServiceSession::feed(std::string_view bytes) {
    reader_.feed(bytes);
    bool too_long = false;
    while (std::optional<std::string> line = reader_.next(too_long)) {
        if (too_long) {
            send(encode_error(std::nullopt, kRequestTooLong));
            return false;
        }
        std::variant<ServiceRequest, RequestRefusal> parsed = parse_request(*line);
        if (auto* refusal = std::get_if<RequestRefusal>(&parsed)) {
            send(encode_error(refusal->id, refusal->error));
            continue;
        }
        handle(std::get<ServiceRequest>(std::move(parsed)));
    }
    // A line still coming that is already over the limit: answered now, not after a newline
    // that may never arrive.
    if (reader_.overflowing()) {
        send(encode_error(std::nullopt, kRequestTooLong));
        return false;
    }
    return true;
}

// The flag is set under the same mutex that guards the sink, so no line reaches the sink through
// send or finish afterwards. That mutex is released before unsubscribe, because heard locks the
// service first and then the session; holding them the other way round could deadlock.
void ServiceSession::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    service_.unsubscribe(this);
}

void ServiceSession::handle(ServiceRequest request) {
    switch (request.kind) {
        case RequestKind::State:
            send(encode_ok(request.id, service_.state_for(caller_)));
            return;
        case RequestKind::Subscribe:
            service_.subscribe(shared_from_this(), request.id);
            return;
        case RequestKind::Log:
            send(service_.log_reply(caller_, request));
            return;
        case RequestKind::TrafficLine:
            send(service_.traffic_line_reply(caller_, request));
            return;
        case RequestKind::Start:
        case RequestKind::Stop:
        case RequestKind::EndBlock:
            break;
    }
    {
        std::lock_guard lock(mutex_);
        if (control_pending_) {
            sink_(encode_error(request.id, kConnectionBusy));
            return;
        }
        control_pending_ = true;
    }
    service_.control(shared_from_this(), std::move(request));
}

void ServiceSession::send(std::string line) {
    std::lock_guard lock(mutex_);
    if (!closed_)
        sink_(std::move(line));
}

// The flag is cleared under the same lock as the reply, so a client that sends its next request on
// reading the reply is not told it is busy.
void ServiceSession::finish(std::string line) {
    std::lock_guard lock(mutex_);
    control_pending_ = false;
    if (!closed_)
        sink_(std::move(line));
}

}  // namespace corvane
