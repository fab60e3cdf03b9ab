#pragma once
// The engine service's rules, whatever the OS: one engine on the machine, owned by the connection
// the service holds, shared by every local client that speaks the line protocol.
//
// Anyone connected may read the state and subscribe to its changes. Starting and stopping need
// the OS's authority for the caller, asked before anything else; a start while another user's
// engine runs is refused, and only the user who started the engine (or a privileged caller) may
// stop it. A configuration is checked before anything runs, so a refused start changes nothing.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/serial_queue.h"
#include "core/connection/connection.h"
#include "core/connection/service_protocol.h"
#include "core/connection/state.h"
#include "service/block_policy.h"
#include "service/caller.h"
#include "service/firewall.h"

namespace corvane {

inline constexpr const char* kNotAllowed = "Нет прав на управление подключением.";
inline constexpr const char* kUsedByAnotherUser =
    "Подключение уже используется другим пользователем.";

class ServiceSession;

class EngineService {
  public:
    // `owner_file` keeps who started the engine across the service's own restart, as the engine
    // itself is adopted then; without it an adopted engine has no owner.
    EngineService(Connection& connection, CallerAuthority& authority,
                  std::optional<std::filesystem::path> owner_file = std::nullopt);
    ~EngineService();
    EngineService(const EngineService&) = delete;
    EngineService& operator=(const EngineService&) = delete;

    // Lets a start in full mode block the internet outside the tunnel. The block and who asked
    // for it are kept in `block_file`, so a service started again puts the same block back in
    // place and one left without its file is removed. Before open().
    void keep_blocks(Firewall& firewall, std::filesystem::path block_file);

    // Takes over a running engine (and a block) where there is one and starts serving requests.
    void open();
    // Stops answering: a start or stop under way finishes, queued ones are dropped. The engine
    // keeps running, so a service started again adopts it.
    void shutdown();

    // Where a session's lines go: called from any thread, sometimes with the service's lock
    // held, so it must only queue the bytes and return.
    using Sink = std::function<void(std::string line)>;
    std::shared_ptr<ServiceSession> open_session(Caller caller, Sink sink);

    ConnectionState state() const;
    // Whether `user` owns the running engine: its connections are always heard.
    bool owns_engine(const std::string& user) const;
    // The state as this caller may see it: the failure text (the engine's own words, which may
    // name a server or an account) only for the user who started the last engine, or a
    // privileged caller.
    ConnectionState state_for(const Caller& caller) const;
    // The engine's log lines after `after` (the last ones without), for the user who started
    // the last engine alone, root included: the lines are kept for one launch at a time and
    // name that user's servers.
    std::string log_reply(const Caller& caller, const ServiceRequest& request);
    // The running engine's control line, for the user who started it alone, while it runs (not
    // even root, as with the log): that user's program reads the tunnel's traffic off it. It
    // drives only the engine that user started with a configuration of their own.
    std::string traffic_line_reply(const Caller& caller, const ServiceRequest& request);

  private:
    friend class ServiceSession;

    void subscribe(const std::shared_ptr<ServiceSession>& session, std::int64_t id);
    void unsubscribe(const ServiceSession* session);
    // Asks the authority off every queue (it may block for long), then queues the change.
    void control(std::shared_ptr<ServiceSession> session, ServiceRequest request);
    void start(const std::shared_ptr<ServiceSession>& session, const ServiceRequest& request);
    void stop(const std::shared_ptr<ServiceSession>& session, const ServiceRequest& request);
    void end_block(const std::shared_ptr<ServiceSession>& session, const ServiceRequest& request);
    // Whether `caller` may lift the block in place: its starter, or a privileged caller.
    bool may_lift_block(const Caller& caller) const;
    // Puts the block in place or lifts it (nothing for none), and keeps the choice. Without
    // the lock; the firewall may take a while.
    Result<void> apply_block(std::optional<BlockPolicy> policy, std::optional<std::string> owner);
    // With the lock held: the state with the block, told to every subscriber.
    void publish();
    Connection::Done answer(std::shared_ptr<ServiceSession> session, std::int64_t id);
    void heard(const ConnectionState& state);
    // With the lock held.
    void set_owner(std::optional<std::string> owner);
    // With the lock held: whether the last engine was this user's.
    bool started_last(const Caller& caller) const;
    ConnectionState state_for_locked(const Caller& caller) const;

    Connection& connection_;
    CallerAuthority& authority_;
    std::optional<std::filesystem::path> owner_file_;
    Firewall* firewall_ = nullptr;
    std::optional<std::filesystem::path> block_file_;

    mutable std::mutex mutex_;
    ConnectionState state_;
    std::optional<std::string> owner_;
    // The block in place and who asked for it; it outlives the engine it came with.
    std::optional<BlockPolicy> block_;
    std::optional<std::string> block_owner_;
    // Who started the last engine, kept after it ended so that they can read why.
    std::optional<std::string> last_starter_;
    // Held from a log reply's check to its lines, and while the log changes hands, so that no
    // reader gets the next user's words.
    std::mutex log_mutex_;
    std::vector<std::weak_ptr<ServiceSession>> subscribers_;
    // The users whose start or stop the authority is being asked about: one question per user at
    // a time, each on a thread of its own, so an answer nobody gives holds no one else.
    std::mutex authorizing_mutex_;
    std::condition_variable authorized_;
    std::set<std::string> authorizing_;
    int questions_ = 0;
    bool closing_ = false;
    // The state changes of authorized starts and stops, one at a time in the order they were
    // authorized: the rules applied without a race between two callers.
    SerialQueue control_;
};

// One client's connection: fed the bytes it sends, answers through the sink. Each line is one
// request; a line that is not one gets an error reply, and a line over the limit ends the session.
class ServiceSession : public std::enable_shared_from_this<ServiceSession> {
  public:
    ServiceSession(EngineService& service, Caller caller, EngineService::Sink sink);

    // False when the peer should be dropped (its line is over the limit).
    bool feed(std::string_view bytes);
    // The peer has gone: no more events reach it.
    void close();

    const Caller& caller() const { return caller_; }

  private:
    friend class EngineService;

    void handle(ServiceRequest request);
    void send(std::string line);
    // The answer to the session's start or stop, which lets it ask the next one.
    void finish(std::string line);

    EngineService& service_;
    Caller caller_;
    EngineService::Sink sink_;
    LineReader reader_;
    std::mutex mutex_;
    // One start or stop at a time per session: a peer cannot queue work for the others to wait on.
    bool control_pending_ = false;
    bool closed_ = false;
};

}  // namespace corvane
