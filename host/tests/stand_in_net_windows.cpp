// Winsock for the stand-in's control line. Winsock is started once, on first use.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include "stand_in_net.h"

namespace corvane::stand_in::net {
namespace {

// The static's initializer runs once even when several threads arrive together, and later calls
// find it done. Functions that may be the first to touch Winsock call this; those given a socket
// don't need to, since a socket can't exist without it.
void start_winsock() {
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

// Socket is a signed integer wide enough for a handle, so the cast there and back keeps its value.
SOCKET native(Socket socket) {
    return static_cast<SOCKET>(socket);
}

}  // namespace

Socket listen_loopback(int port, std::string& error) {
    start_winsock();
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Winsock reports failures through INVALID_SOCKET and WSAGetLastError(), not through a
    // negative number and errno.
    if (s == INVALID_SOCKET) {
        error = "socket error " + std::to_string(WSAGetLastError());
        return kNoSocket;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(s, 16) != 0) {
        // The error code is read before closesocket(), which may replace it.
        error = "bind: Winsock error " + std::to_string(WSAGetLastError());
        closesocket(s);
        return kNoSocket;
    }
    return static_cast<Socket>(s);
}

bool readable(Socket socket, int ms) {
    WSAPOLLFD waiting{native(socket), POLLRDNORM, 0};
    // An error or hang-up also counts as ready, and the receive that follows reports it. A timeout
    // or a failed poll gives false.
    return WSAPoll(&waiting, 1, ms) > 0;
}

Socket accept_peer(Socket listener) {
    const SOCKET s = accept(native(listener), nullptr, nullptr);
    // The failure value is translated so that callers need to know kNoSocket alone.
    return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

Socket connect_ipv4(const std::string& host, int port) {
    start_winsock();
    const std::optional<std::uint32_t> ip = parse_ipv4(host);
    // Only dotted addresses are accepted, and this return comes before a socket exists, so nothing
    // has to be closed.
    if (!ip)
        return kNoSocket;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return kNoSocket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(*ip);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        closesocket(s);
        return kNoSocket;
    }
    return static_cast<Socket>(s);
}

long send_some(Socket socket, const char* bytes, std::size_t size) {
    // Winsock takes the size as an int. It may send less than asked, which send_all() makes up
    // for, and returns -1 on failure.
    return send(native(socket), bytes, static_cast<int>(size), 0);
}

long receive_some(Socket socket, char* bytes, std::size_t size) {
    return recv(native(socket), bytes, static_cast<int>(size), 0);
}

void close_socket(Socket socket) {
    closesocket(native(socket));
}

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
    // Started here too, because a URL's address can be parsed before this thread has made a
    // Winsock call of its own.
    start_winsock();
    in_addr ip{};
    if (inet_pton(AF_INET, text.c_str(), &ip) != 1)
        return std::nullopt;
    return ntohl(ip.s_addr);
}

std::string own_pid() {
    // Decimal text, the form in which the block file lists process ids.
    return std::to_string(GetCurrentProcessId());
}

}  // namespace corvane::stand_in::net
