// POSIX sockets: a development tool for Linux, kept out of the Windows build.

#include "companion/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace corvane::companion {
namespace {

// A client that stalls may not hold the companion forever.
constexpr int kClientTimeoutSeconds = 5;

// Framing faults are answered before any handler sees the request.
HttpResponse bad_request(std::string_view reason) {
    HttpResponse response;
    response.status = 400;
    response.headers["Content-Type"] = "text/plain; charset=utf-8";
    response.body = std::string(reason);
    return response;
}

std::string errno_text(int error) {
    return std::generic_category().message(error);
}

class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

// Reads until `data` holds at least `size` bytes; false when the client stops sending.
bool read_until(int fd, std::string& data, std::size_t size) {
    char buffer[4096];
    while (data.size() < size) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one request and answers it; a client that breaks off gets no answer.
void serve_client(int fd, const Handler& handler) {
    const timeval timeout{kClientTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    std::string data;
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHeadBytes) {
            send_all(fd, serialize(bad_request("request head too large")));
            return;
        }
        if (!read_until(fd, data, data.size() + 1)) {
            return;
        }
    }
    auto parsed = parse_head(std::string_view(data).substr(0, head_end));
    if (!parsed) {
        send_all(fd, serialize(bad_request(parsed.error())));
        return;
    }
    HttpRequest request = std::move(parsed).value();
    const auto length = body_length(request);
    if (!length) {
        send_all(fd, serialize(bad_request(length.error())));
        return;
    }
    const std::size_t body_start = head_end + 4;
    if (!read_until(fd, data, body_start + length.value())) {
        return;
    }
    request.body = data.substr(body_start, length.value());
    send_all(fd, serialize(handler(request)));
}

}  // namespace

Result<void> serve_loopback(int port, const Handler& handler, const std::atomic<bool>& stop) {
    Socket listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd() < 0) {
        return fail(errno_text(errno));
    }
    const int reuse = 1;
    setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.fd(), 16) != 0) {
        return fail(errno_text(errno));
    }

    while (!stop) {
        const int client = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return fail(errno_text(errno));
        }
        Socket connection(client);
        serve_client(connection.fd(), handler);
    }
    return {};
}

}  // namespace corvane::companion
