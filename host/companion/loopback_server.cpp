// POSIX sockets: a development tool for Linux, kept out of the Windows build.

#include "companion/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace corvane::companion {
namespace {

using Clock = std::chrono::steady_clock;

// A client has this long for its whole request, however it spreads the bytes: one that trickles
// is cut off instead of holding its connection open without end.
constexpr auto kRequestDeadline = std::chrono::seconds(5);
constexpr int kSendTimeoutSeconds = 5;
// Each client is read on a thread of its own, so a slow one delays nobody else; beyond this many
// at once, new connections are closed unanswered until one ends.
constexpr int kMaxClients = 32;
// The last of them are kept for control requests (POST): however many readers of the state wait
// or trickle, a disconnect still gets through. Anything else that lands there is told to come
// back.
constexpr int kControlSlots = 2;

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

// Reads one request before the deadline; a client that breaks off or runs out of time gets no
// answer.
void serve_client(int fd, const Handler& handler, bool control_slot) {
    const timeval send_timeout{kSendTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

    const auto deadline = Clock::now() + kRequestDeadline;
    RequestReader reader;
    char buffer[4096];
    while (reader.state() == RequestReader::State::need_more) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return;
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            return;
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    if (reader.state() == RequestReader::State::refused) {
        send_all(fd, serialize(bad_request(reader.refusal())));
        return;
    }
    if (control_slot && reader.request().method != "POST") {
        HttpResponse busy;
        busy.status = 503;
        busy.headers["Content-Type"] = "text/plain; charset=utf-8";
        busy.headers["Retry-After"] = "1";
        busy.body = "too many clients";
        send_all(fd, serialize(busy));
        return;
    }
    send_all(fd, serialize(handler(reader.request())));
}

// The clients being served; the server waits for them all before it returns.
class ClientCount {
  public:
    // Nothing when all are taken; else whether the client takes one of the control slots.
    std::optional<bool> try_add() {
        std::lock_guard lock(mutex_);
        if (count_ >= kMaxClients)
            return std::nullopt;
        return count_++ >= kMaxClients - kControlSlots;
    }
    void remove() {
        std::lock_guard lock(mutex_);
        --count_;
        none_left_.notify_all();
    }
    void wait_for_none() {
        std::unique_lock lock(mutex_);
        none_left_.wait(lock, [this] { return count_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable none_left_;
    int count_ = 0;
};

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

    ClientCount clients;
    Result<void> result;
    while (!stop) {
        const int client = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            result = fail(errno_text(errno));
            break;
        }
        const std::optional<bool> control_slot = clients.try_add();
        if (!control_slot) {
            close(client);
            continue;
        }
        // The request to stop must reach this thread, whose accept() it interrupts: the client
        // threads are started with the stop signals blocked.
        sigset_t stop_signals;
        sigset_t previous;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
        std::thread([client, &handler, &clients, control = *control_slot] {
            {
                Socket connection(client);
                serve_client(connection.fd(), handler, control);
            }
            clients.remove();
        }).detach();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    clients.wait_for_none();
    return result;
}

}  // namespace corvane::companion
