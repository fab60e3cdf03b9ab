// Linux: the control-line client, a non-blocking socket to 127.0.0.1 polled against one
// deadline.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/loopback_http/http_exchange.h"
#include "platform/loopback_http/loopback_http.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

Error system_error_text(int error) {
    return fail(std::generic_category().message(error));
}

// Port and address are in network byte order. Port 0 lets bind choose, which free_port relies on.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

class Socket {
  public:
    // Non-blocking, so connect, send and recv return at once and the waiting happens in poll,
    // where a deadline can end it. A failed socket() leaves fd_ negative; callers test fd() first,
    // while errno still names the cause.
    Socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0)
            close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Waits for `events` on the socket until the deadline; the error when it does not come.
Result<void> wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Worked out again on each pass, so a signal that interrupts poll does not lengthen the
        // wait. The cast drops fractions: 0.9 ms left counts as 0 and is a timeout. A negative
        // value must not reach poll, where it means waiting forever.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return fail("timed out");
        pollfd waiting{fd, events, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return system_error_text(errno);
        // Also true for an error or hang-up, which poll reports unasked; the caller's next call on
        // the socket brings that out. A result of 0 goes round again and ends at the check above.
        if (ready == 1)
            return {};
    }
}

// Connects to 127.0.0.1:port and sends the whole request, all before the deadline.
Result<void> send_request(const Socket& sock, std::uint16_t port, const std::string& request,
                          Clock::time_point deadline) {
    if (sock.fd() < 0)
        return system_error_text(errno);
    const sockaddr_in address = loopback(port);
    if (connect(sock.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS)
            return system_error_text(errno);
        if (Result<void> ready = wait_for(sock.fd(), POLLOUT, deadline); !ready.ok())
            return ready;
        // Writable only means the attempt is over. SO_ERROR tells how it ended, for instance
        // ECONNREFUSED when nothing listens on the port.
        int error = 0;
        socklen_t size = sizeof(error);
        if (getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            return system_error_text(errno);
        if (error != 0)
            return system_error_text(error);
    }
    for (std::size_t sent = 0; sent < request.size();) {
        // send may take only a part, so the next pass starts at the offset reached. MSG_NOSIGNAL
        // gives EPIPE on a closed connection instead of SIGPIPE, whose default action ends the
        // process.
        const ssize_t n =
            send(sock.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Result<void> ready = wait_for(sock.fd(), POLLOUT, deadline); !ready.ok())
                return ready;
        } else if (n < 0 && errno != EINTR) {
            return system_error_text(errno);
        }
    }
    return {};
}

class PosixLoopbackHttp final : public LoopbackHttp {
  public:
    Result<std::uint16_t> free_port() override {
        const Socket sock;
        if (sock.fd() < 0)
            return system_error_text(errno);
        sockaddr_in address = loopback(0);
        if (bind(sock.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return system_error_text(errno);
        socklen_t size = sizeof(address);
        // Replaces the 0 in address with the port that bind picked.
        if (getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return system_error_text(errno);
        return ntohs(address.sin_port);
    }

    Result<HttpReply> get(std::uint16_t port, const std::string& target, const HttpHeaders& headers,
                          std::chrono::milliseconds limit) override {
        const Clock::time_point deadline = Clock::now() + limit;
        const Socket sock;
        if (Result<void> sent =
                send_request(sock, port, http_get_request(port, target, headers), deadline);
            !sent.ok())
            return fail(sent.error());

        std::string reply;
        char buffer[8192];
        while (!http_reply_complete(reply)) {
            const ssize_t n = recv(sock.fd(), buffer, sizeof(buffer), 0);
            if (n > 0) {
                reply.append(buffer, static_cast<std::size_t>(n));
                // Tested after the append, so the string can pass the limit by at most one buffer:
                // 1048576 + 8192 = 1056768 bytes.
                if (reply.size() > kMaxHttpReplyBytes)
                    return fail("the reply is too long");
            } else if (n == 0) {
                break;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (Result<void> ready = wait_for(sock.fd(), POLLIN, deadline); !ready.ok())
                    return fail(ready.error());
            } else if (errno != EINTR) {
                return system_error_text(errno);
            }
        }
        return parse_http_reply(reply);
    }

    Result<void> stream(std::uint16_t port, const std::string& target, const HttpHeaders& headers,
                        std::chrono::milliseconds idle_limit,
                        const StreamBytes& on_bytes) override {
        const Socket sock;
        if (Result<void> sent = send_request(sock, port, http_get_request(port, target, headers),
                                             Clock::now() + idle_limit);
            !sent.ok())
            return sent;
        HttpBodyStream reply;
        Clock::time_point idle_until = Clock::now() + idle_limit;
        char buffer[8192];
        for (;;) {
            const ssize_t n = recv(sock.fd(), buffer, sizeof(buffer), 0);
            if (n > 0) {
                std::string body;
                if (Result<void> fed = reply.feed({buffer, static_cast<std::size_t>(n)}, body);
                    !fed.ok())
                    return fed;
                // status() is 0 until the head is whole. Tested before on_bytes, so the body of an
                // error reply is not handed out.
                if (reply.status() != 0 && reply.status() != 200)
                    return fail("HTTP " + std::to_string(reply.status()));
                idle_until = Clock::now() + idle_limit;
                if (!body.empty() && !on_bytes(body))
                    return {};
                if (reply.ended())
                    return fail("closed");
            } else if (n == 0) {
                return fail("closed");
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (Clock::now() >= idle_until)
                    return fail("timed out");
                // Sleeps in short steps so that on_bytes gets a regular chance to stop. With an
                // idle_limit of 500 ms and a silent peer the waits end at about 200, 400 and 500
                // ms, then the check above fails the call.
                const Clock::time_point tick = std::min(idle_until, Clock::now() + kStreamTick);
                // The text is all that tells a finished tick from a real failure, so it must match
                // the one in wait_for.
                if (Result<void> ready = wait_for(sock.fd(), POLLIN, tick);
                    !ready.ok() && ready.error() != "timed out")
                    return ready;
                if (!on_bytes({}))
                    return {};
            } else if (errno != EINTR) {
                return system_error_text(errno);
            }
        }
    }
};

}  // namespace

std::unique_ptr<LoopbackHttp> make_loopback_http() {
    return std::make_unique<PosixLoopbackHttp>();
}

}  // namespace corvane
