#include "service/engine_service.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/engine/config_check.h"
#include "platform/platform.h"

namespace corvane {
namespace {

constexpr std::size_t kMaxOwnerBytes = 256;

std::optional<std::string> read_owner(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (text.empty() || text.size() > kMaxOwnerBytes || text.find('\n') != std::string::npos)
        return std::nullopt;
    return text;
}

}  // namespace

EngineService::EngineService(Connection& connection, CallerAuthority& authority,
                             std::optional<std::filesystem::path> owner_file)
    : connection_(connection), authority_(authority), owner_file_(std::move(owner_file)) {
    if (owner_file_)
        owner_ = read_owner(*owner_file_);
}

EngineService::~EngineService() {
    shutdown();
}

void EngineService::open() {
    {
        std::lock_guard lock(mutex_);
        state_ = connection_.state();
    }
    connection_.set_listener([this](const ConnectionState& state) { heard(state); });
    connection_.open();
    std::lock_guard lock(mutex_);
    // An owner is only kept for an engine that runs.
    if (state_.phase == ConnectionPhase::Disconnected)
        set_owner(std::nullopt);
}

void EngineService::shutdown() {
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

void EngineService::heard(const ConnectionState& state) {
    std::lock_guard lock(mutex_);
    state_ = state;
    if (state.phase == ConnectionPhase::Disconnected)
        set_owner(std::nullopt);
    const std::string line = encode_state_event(state);
    std::erase_if(subscribers_, [&](const std::weak_ptr<ServiceSession>& weak) {
        const std::shared_ptr<ServiceSession> session = weak.lock();
        if (!session)
            return true;
        session->send(line);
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
    session->send(encode_ok(id, state_));
}

void EngineService::unsubscribe(const ServiceSession* session) {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [&](const std::weak_ptr<ServiceSession>& weak) {
        const std::shared_ptr<ServiceSession> held = weak.lock();
        return !held || held.get() == session;
    });
}

void EngineService::control(std::shared_ptr<ServiceSession> session, ServiceRequest request) {
    control_.post([this, session = std::move(session), request = std::move(request)] {
        if (!authority_.may_control(session->caller())) {
            session->finish(encode_error(request.id, kNotAllowed));
            return;
        }
        if (request.kind == RequestKind::Start)
            start(session, request);
        else
            stop(session, request);
    });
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
        previous_owner = owner_;
    }
    if (const Result<void> checked = check_engine_config(request.config); !checked.ok()) {
        session->finish(encode_error(request.id, checked.error()));
        return;
    }
    {
        // Owned before the start is asked: the state it leads to is this user's.
        std::lock_guard lock(mutex_);
        set_owner(user);
        last_starter_ = user;
    }
    const Result<void> queued =
        connection_.request_start(request.config.dump(), answer(session, request.id));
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
        if (state_.phase != ConnectionPhase::Disconnected && owner_ && *owner_ != caller.user &&
            !caller.privileged) {
            session->finish(encode_error(request.id, kNotAllowed));
            return;
        }
    }
    connection_.request_stop(answer(session, request.id));
}

Connection::Done EngineService::answer(std::shared_ptr<ServiceSession> session, std::int64_t id) {
    return [this, session = std::move(session), id](const Result<std::string>& result) {
        if (!result.ok()) {
            session->finish(encode_error(id, result.error()));
            return;
        }
        session->finish(encode_ok(id, state()));
    };
}

std::string EngineService::log_reply(const Caller& caller, const ServiceRequest& request) {
    {
        std::lock_guard lock(mutex_);
        const std::optional<std::string>& reader = owner_ ? owner_ : last_starter_;
        if (!caller.privileged && (!reader || *reader != caller.user))
            return encode_error(request.id, kNotAllowed);
    }
    const Result<std::vector<EngineLogLine>> lines = connection_.engine_log(request.after);
    if (!lines.ok())
        return encode_error(request.id, lines.error());
    return encode_ok_lines(request.id, engine_log_json(lines.value()));
}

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
            send(encode_ok(request.id, service_.state()));
            return;
        case RequestKind::Subscribe:
            service_.subscribe(shared_from_this(), request.id);
            return;
        case RequestKind::Log:
            send(service_.log_reply(caller_, request));
            return;
        case RequestKind::Start:
        case RequestKind::Stop:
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

void ServiceSession::finish(std::string line) {
    std::lock_guard lock(mutex_);
    control_pending_ = false;
    if (!closed_)
        sink_(std::move(line));
}

}  // namespace corvane
