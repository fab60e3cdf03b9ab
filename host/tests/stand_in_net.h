#pragma once
// The few socket calls the stand-in's control line makes, behind one face for POSIX and Winsock:
// TCP on IPv4 loopback, one blocking request at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::stand_in::net {

using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// A listener on 127.0.0.1:port, or the system's text for why not.
Socket listen_loopback(int port, std::string& error);
// True when the socket has something to read (or a peer to accept) within `ms`.
bool readable(Socket socket, int ms);
Socket accept_peer(Socket listener);
Socket connect_ipv4(const std::string& host, int port);
// The bytes moved, or 0 or less once the peer is gone or failed.
long send_some(Socket socket, const char* bytes, std::size_t size);
long receive_some(Socket socket, char* bytes, std::size_t size);
void close_socket(Socket socket);
// A dotted IPv4 address, in host order.
std::optional<std::uint32_t> parse_ipv4(const std::string& text);
std::string own_pid();

// Closes what it holds.
class Held {
  public:
    explicit Held(Socket socket = kNoSocket) : socket_(socket) {}
    ~Held() {
        if (socket_ != kNoSocket)
            close_socket(socket_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Socket get() const { return socket_; }

  private:
    Socket socket_;
};

}  // namespace corvane::stand_in::net
