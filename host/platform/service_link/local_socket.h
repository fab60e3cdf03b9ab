#pragma once
// Local stream connections between the program and the engine service: a Unix socket on Linux.
// The server learns who each peer is from the OS (never from what the peer says).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane {

// Who connected, as the kernel reports it when the connection was made.
struct PeerIdentity {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // The peer process's start, in the units of ProcessControl::start_time.
    std::uint64_t process_start = 0;
};

// The way back to one peer. Any thread may send; bytes are queued and written by the server's
// thread. After the peer is gone, sends are dropped.
class PeerChannel {
  public:
    virtual ~PeerChannel() = default;
    virtual void send(std::string bytes) = 0;
};

// What the server tells about one peer, always on its own thread.
class PeerHandler {
  public:
    virtual ~PeerHandler() = default;
    // False: drop the peer (after what was queued for it is written).
    virtual bool received(std::string_view bytes) = 0;
    virtual void closed() = 0;
};

using AcceptPeer = std::function<std::unique_ptr<PeerHandler>(const PeerIdentity& peer,
                                                              std::shared_ptr<PeerChannel>)>;

class LocalServer {
  public:
    virtual ~LocalServer() = default;
    // Serves until stop(); every peer is then closed.
    virtual void run(AcceptPeer accept) = 0;
    // Safe from any thread.
    virtual void stop() = 0;
};

// Listens at `path`: the socket a service manager passed (LISTEN_FDS) when there is one, or a
// socket bound here, in a folder made when missing, open to every local user (0666; who may do
// what is the service's decision). A socket file left by an instance that was killed is replaced;
// one that still answers is not.
Result<std::unique_ptr<LocalServer>> listen_local(const std::filesystem::path& path);

// The program's end: one connection, read and written whole lines at a time by the caller.
class LocalClient {
  public:
    virtual ~LocalClient() = default;
    virtual Result<void> send(std::string_view bytes) = 0;
    // The next bytes; empty when the other end closed (or shutdown() was called).
    virtual Result<std::string> receive() = 0;
    // Ends the connection both ways; a receive() waiting in another thread returns.
    virtual void shutdown() = 0;
};

Result<std::unique_ptr<LocalClient>> connect_local(const std::filesystem::path& path);

}  // namespace corvane
