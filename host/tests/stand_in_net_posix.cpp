// POSIX sockets for the stand-in's control line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "stand_in_net.h"

namespace corvane::stand_in::net {

// Binds to loopback only, so other machines can't reach it. Close-on-exec keeps the descriptor out
// of programs the process may start.
Socket listen_loopback(int port, std::string& error) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return kNoSocket;
    }
    const int yes = 1;
    // Lets a restarted engine take the same port while closed connections of the previous one
    // still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 16) != 0) {
        // errno is read before close(), which may overwrite it.
        error = std::strerror(errno);
        close(fd);
        return kNoSocket;
    }
    return fd;
}

bool readable(Socket socket, int ms) {
    pollfd waiting{static_cast<int>(socket), POLLIN, 0};
    // A hang-up or socket error also makes poll() return more than 0; the read that follows then
    // reports it. A timeout gives 0 and a failed poll -1, both false.
    return poll(&waiting, 1, ms) > 0;
}

Socket accept_peer(Socket listener) {
    const int fd = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? kNoSocket : fd;
}

Socket connect_ipv4(const std::string& host, int port) {
    const std::optional<std::uint32_t> ip = parse_ipv4(host);
    // No name lookup happens: anything but a dotted address fails here, before a socket is opened.
    if (!ip)
        return kNoSocket;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return kNoSocket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(*ip);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return kNoSocket;
    }
    return fd;
}

long send_some(Socket socket, const char* bytes, std::size_t size) {
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and by default
    // end the engine; this way send() returns -1.
    return static_cast<long>(send(static_cast<int>(socket), bytes, size, MSG_NOSIGNAL));
}

long receive_some(Socket socket, char* bytes, std::size_t size) {
    // 0 means the peer closed its side, -1 an error; callers stop on both.
    return static_cast<long>(recv(static_cast<int>(socket), bytes, size, 0));
}

void close_socket(Socket socket) {
    close(static_cast<int>(socket));
}

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
    in_addr ip{};
    if (inet_pton(AF_INET, text.c_str(), &ip) != 1)
        return std::nullopt;
    return ntohl(ip.s_addr);
}

std::string own_pid() {
    return std::to_string(getpid());
}

}  // namespace corvane::stand_in::net
