// Windows: the control-line client, a non-blocking Winsock socket to 127.0.0.1 polled against
// one deadline.

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h:
#include <windows.h>

#include <algorithm>

#include "platform/loopback_http/http_exchange.h"
#include "platform/loopback_http/loopback_http.h"
#include "platform/win32/text.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

Error socket_error() {
    return fail(system_error_text(static_cast<unsigned long>(WSAGetLastError())));
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

class Socket {
  public:
    Socket() : sock_(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
        if (sock_ == INVALID_SOCKET)
            return;
        // Not handed to the programs this process starts.
        SetHandleInformation(reinterpret_cast<HANDLE>(sock_), HANDLE_FLAG_INHERIT, 0);
        u_long non_blocking = 1;
        ioctlsocket(sock_, FIONBIO, &non_blocking);
    }
    ~Socket() {
        if (sock_ != INVALID_SOCKET)
            closesocket(sock_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    SOCKET get() const { return sock_; }

  private:
    SOCKET sock_;
};

// Makes a single wait: a result of 0 from WSAPoll is already the timeout. Success means that some
// event came, an error or hang-up included, so the caller learns the real state from its next call
// on the socket.
Result<void> wait_for(SOCKET sock, short events, Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return fail("timed out");
    WSAPOLLFD waiting{sock, events, 0};
    const int ready = WSAPoll(&waiting, 1, static_cast<INT>(left.count()));
    if (ready == SOCKET_ERROR)
        return socket_error();
    if (ready == 0)
        return fail("timed out");
    return {};
}

// Connects to 127.0.0.1:port and sends the whole request, all before the deadline.
Result<void> send_request(const Socket& sock, std::uint16_t port, const std::string& request,
                          Clock::time_point deadline) {
    if (sock.get() == INVALID_SOCKET)
        return socket_error();
    const sockaddr_in address = loopback(port);
    if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK)
            return socket_error();
        if (Result<void> ready = wait_for(sock.get(), POLLWRNORM, deadline); !ready.ok())
            return ready;
        int error = 0;
        int size = sizeof(error);
        if (getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) !=
            0)
            return socket_error();
        // The cause lies in error, not in WSAGetLastError, so socket_error would give the wrong
        // text here.
        if (error != 0)
            return fail(system_error_text(static_cast<unsigned long>(error)));
    }
    for (std::size_t sent = 0; sent < request.size();) {
        const int n =
            send(sock.get(), request.data() + sent, static_cast<int>(request.size() - sent), 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
            if (Result<void> ready = wait_for(sock.get(), POLLWRNORM, deadline); !ready.ok())
                return ready;
        } else {
            return socket_error();
        }
    }
    return {};
}

class WinsockLoopbackHttp final : public LoopbackHttp {
  public:
    WinsockLoopbackHttp() {
        WSADATA data{};
        // WSAStartup returns its error code directly. A constructor has no Result to return, so
        // the outcome is kept for the calls to report.
        ready_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockLoopbackHttp() override {
        // Pairs with a successful WSAStartup only. Sockets live inside the calls, so no call may
        // still be running here.
        if (ready_)
            WSACleanup();
    }

    Result<std::uint16_t> free_port() override {
        if (!ready_)
            return fail("Winsock is not available");
        const Socket sock;
        if (sock.get() == INVALID_SOCKET)
            return socket_error();
        // Port 0 lets the system choose, and getsockname then writes the choice into address. The
        // socket never listens and is closed on return, which gives the port up again.
        sockaddr_in address = loopback(0);
        if (bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return socket_error();
        int size = sizeof(address);
        if (getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return socket_error();
        return ntohs(address.sin_port);
    }

    Result<HttpReply> get(std::uint16_t port, const std::string& target, const HttpHeaders& headers,
                          std::chrono::milliseconds limit) override {
        if (!ready_)
            return fail("Winsock is not available");
        const Clock::time_point deadline = Clock::now() + limit;
        const Socket sock;
        if (Result<void> sent =
                send_request(sock, port, http_get_request(port, target, headers), deadline);
            !sent.ok())
            return fail(sent.error());

        std::string reply;
        char buffer[8192];
        // Tested before each read, so a server that keeps the connection open after a whole reply
        // costs no wait.
        while (!http_reply_complete(reply)) {
            const int n = recv(sock.get(), buffer, sizeof(buffer), 0);
            if (n > 0) {
                reply.append(buffer, static_cast<std::size_t>(n));
                if (reply.size() > kMaxHttpReplyBytes)
                    return fail("the reply is too long");
            } else if (n == 0) {
                // A close can be what ends the body, so parse_http_reply judges what has come.
                break;
            } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
                if (Result<void> ready = wait_for(sock.get(), POLLRDNORM, deadline); !ready.ok())
                    return fail(ready.error());
            } else {
                return socket_error();
            }
        }
        return parse_http_reply(reply);
    }

    Result<void> stream(std::uint16_t port, const std::string& target, const HttpHeaders& headers,
                        std::chrono::milliseconds idle_limit,
                        const StreamBytes& on_bytes) override {
        if (!ready_)
            return fail("Winsock is not available");
        const Socket sock;
        if (Result<void> sent = send_request(sock, port, http_get_request(port, target, headers),
                                             Clock::now() + idle_limit);
            !sent.ok())
            return sent;
        HttpBodyStream reply;
        // Connecting and sending had an idle_limit of their own; the silence allowed while reading
        // counts from here.
        Clock::time_point idle_until = Clock::now() + idle_limit;
        char buffer[8192];
        for (;;) {
            const int n = recv(sock.get(), buffer, sizeof(buffer), 0);
            if (n > 0) {
                std::string body;
                if (Result<void> fed = reply.feed({buffer, static_cast<std::size_t>(n)}, body);
                    !fed.ok())
                    return fed;
                if (reply.status() != 0 && reply.status() != 200)
                    return fail("HTTP " + std::to_string(reply.status()));
                // Any bytes restart the idle time, even part of the head or of a chunk's size line
                // that yields no body.
                idle_until = Clock::now() + idle_limit;
                // To the callback an empty view means a tick, so a read that completed no body
                // bytes is not passed on.
                if (!body.empty() && !on_bytes(body))
                    return {};
                // Comes after on_bytes, so body bytes that arrived together with the last chunk
                // are delivered before the stream fails.
                if (reply.ended())
                    return fail("closed");
            } else if (n == 0) {
                return fail("closed");
            } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
                if (Clock::now() >= idle_until)
                    return fail("timed out");
                // The parentheses keep the min macro of windows.h from expanding. Taking the
                // earlier time stops the last tick from running past idle_until.
                const Clock::time_point tick = (std::min)(idle_until, Clock::now() + kStreamTick);
                if (Result<void> ready = wait_for(sock.get(), POLLRDNORM, tick);
                    !ready.ok() && ready.error() != "timed out")
                    return ready;
                // Runs after a wait that found data too, so an empty view does not prove that the
                // peer was silent.
                if (!on_bytes({}))
                    return {};
            } else {
                return socket_error();
            }
        }
    }

  private:
    bool ready_ = false;
};

}  // namespace

// The Linux source defines the same function, so a program links just one of the two.
std::unique_ptr<LoopbackHttp> make_loopback_http() {
    return std::make_unique<WinsockLoopbackHttp>();
}

}  // namespace corvane
