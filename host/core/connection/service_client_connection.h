#pragma once
// The connection as the engine service holds it: this program only asks the service to start and
// stop the engine and mirrors the state it is told. No elevation prompt, no engine record of the
// program's own (the service keeps the record and adopts the engine).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/connection/connection.h"
#include "core/connection/engine_service_socket.h"
#include "core/connection/service_protocol.h"
#include "core/connection/state.h"
#include "platform/service_link/local_socket.h"

namespace corvane {

inline constexpr const char* kServiceLost = "Служба подключения недоступна.";

class ServiceClientConnection final : public Connection {
  public:
    using Connect = std::function<Result<std::unique_ptr<LocalClient>>()>;
    using ConfigDir = std::function<Result<std::filesystem::path>()>;

    // `connect` opens a connection to the service: at open(), and again for a request after the
    // service went away (it may have been restarted).
    ServiceClientConnection(Connect connect, ConfigDir config_dir);
    ~ServiceClientConnection();
    ServiceClientConnection(const ServiceClientConnection&) = delete;
    ServiceClientConnection& operator=(const ServiceClientConnection&) = delete;

    void set_listener(Listener listener) override;
    // Connects and subscribes: the state, an engine started before included, is the service's.
    void open() override;
    Result<void> request_start(std::string config_json, Done done) override;
    void request_stop(Done done) override;
    Result<void> request_start_with(std::string config_json, std::optional<BlockChoice> block,
                                    Done done) override;
    bool can_block() const override { return true; }
    void request_end_block(Done done) override;
    void stop_for_exit() override;
    void shutdown() override;
    ConnectionState state() const override;
    Result<std::filesystem::path> config_dir() override { return config_dir_(); }
    // The service keeps the engine's log and hands it to the user who started the engine.
    Result<std::vector<EngineLogLine>> engine_log(std::optional<std::int64_t> after) override;
    // The service hands the engine's control line to the user who started it. Asked the first
    // time it is wanted while connected, so a hidden window or a tray-only run never asks; until
    // the answer comes there is none, and the answer is told as the state once more.
    std::optional<TrafficSource> traffic_source() const override;

  private:
    // With the lock held: connects when not connected. False when the service can't be reached.
    bool ensure_connected(std::unique_lock<std::mutex>& lock);
    // With the lock held.
    Result<void> send(std::unique_lock<std::mutex>& lock, const std::string& line);
    void read(std::shared_ptr<LocalClient> client, std::uint64_t generation);
    void handle(const std::string& line);
    void lost(std::uint64_t generation);
    void apply(const ConnectionState& state);
    // A stop or an end of the block: answered by the service, or at once when it can't be reached.
    void request_answered(RequestKind kind, Done done);

    Connect connect_;
    ConfigDir config_dir_;
    Listener listener_;

    mutable std::mutex mutex_;
    std::condition_variable answered_;
    ConnectionState state_;
    std::shared_ptr<LocalClient> client_;
    // Counts connections, so a reader of an earlier one reports nothing about the current one.
    std::uint64_t generation_ = 0;
    mutable std::int64_t next_id_ = 1;
    std::int64_t subscribe_id_ = 0;
    bool subscribed_ = false;
    std::map<std::int64_t, Done> waiting_;
    // Log requests waiting for their reply, and the replies (lines, or the failure's text).
    std::map<std::int64_t, std::optional<Result<nlohmann::json>>> logs_;
    // The line of the engine the state shows, once asked (0: not yet) and answered.
    mutable std::int64_t traffic_id_ = 0;
    std::optional<TrafficSource> traffic_;
    bool exit_stop_asked_ = false;
    bool closing_ = false;
    std::vector<std::thread> readers_;
};

#ifndef _WIN32
// The program's way to the service on Linux: the socket only when it and its server are root's
// (connect_root_service), so nothing is sent to a server any user could have put there.
ServiceClientConnection::Connect engine_service_connector(std::filesystem::path socket);
#endif

}  // namespace corvane
