// Unix sockets for the engine service: a poll loop serving every peer on one thread, the peer's
// identity from SO_PEERCRED, and the systemd socket handed over through LISTEN_FDS.

#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/processes/proc_file.h"
#include "platform/service_link/local_socket.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A peer that does not read what it is sent is dropped before it makes the service hold more.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
// No user can take every connection the service has.
constexpr int kMaxPeersPerUser = 16;
constexpr std::size_t kMaxPeers = 256;
constexpr std::size_t kReservedPeers = 16;
constexpr int kSystemdFirstFd = 3;

std::string errno_text(int error) {
    return std::generic_category().message(error);
}

std::uint64_t start_time_of(std::uint32_t pid) {
    const std::string stat =
        read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or(std::string());
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string skipped;
    for (int field = 3; field < 22; ++field) fields >> skipped;
    std::uint64_t started = 0;
    fields >> started;
    return started;
}

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

// Who answers for a process: its uid when it runs in this service's user namespace, else the
// owner of the outermost namespace it is nested in (the user who made it; the uids mapped inside
// are that user's subordinate ids and count as theirs).
std::uint32_t accountable_uid(std::uint32_t pid, std::uint32_t uid) {
    struct stat own {};
    if (stat("/proc/self/ns/user", &own) != 0)
        return uid;
    int ns = open(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0)
        return uid;
    std::uint32_t account = uid;
    for (int depth = 0; depth < 64; ++depth) {
        struct stat here {};
        if (fstat(ns, &here) != 0 || (here.st_ino == own.st_ino && here.st_dev == own.st_dev))
            break;
        const int parent = ioctl(ns, NS_GET_PARENT);
        if (parent < 0)
            break;
        struct stat above {};
        const bool outermost =
            fstat(parent, &above) == 0 && above.st_ino == own.st_ino && above.st_dev == own.st_dev;
        if (outermost) {
            uid_t owner = 0;
            if (ioctl(ns, NS_GET_OWNER_UID, &owner) == 0)
                account = static_cast<std::uint32_t>(owner);
            close(parent);
            break;
        }
        close(ns);
        ns = parent;
    }
    close(ns);
    return account;
}

// Always, but in the tests of the older kernels' way.
bool kernel_may_know_peer_pidfd() {
#ifdef CORVANE_TEST_HOOKS
    return std::getenv("CORVANE_TEST_WITHOUT_PEERPIDFD") == nullptr;
#else
    return true;
#endif
}

// The start time of the very process that connected, or 0 when that can't be vouched for: it
// has gone, or its id now names another process. With SO_PEERPIDFD the kernel hands a descriptor
// of that process, and while it lives its id names no other; without it (kernels before 6.5) the
// id must still name a process of the uid the kernel saw connect.
// `account` is read in the same window (accountable_uid), so it too is that process's.
std::uint64_t connected_process_start(int fd, const ucred& credentials, std::uint32_t& account) {
    const auto pid = static_cast<std::uint32_t>(credentials.pid);
    int pidfd = -1;
    socklen_t size = sizeof(pidfd);
    account = static_cast<std::uint32_t>(credentials.uid);
    if (kernel_may_know_peer_pidfd()) {
        if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && pidfd >= 0) {
            const std::uint64_t started = start_time_of(pid);
            account = accountable_uid(pid, account);
            const bool alive = syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0u) == 0;
            close(pidfd);
            return alive ? started : 0;
        }
        if (errno != ENOPROTOOPT && errno != EINVAL)
            return 0;  // the kernel knows the option and says the process is gone
    }
    const std::uint64_t started = start_time_of(pid);
    account = accountable_uid(pid, account);
    const std::optional<ProcessUids> uids = process_uids(pid);
    return uids && uids->effective == credentials.uid ? started : 0;
}

Result<sockaddr_un> address_of(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.empty() || text.size() >= sizeof(address.sun_path))
        return fail(errno_text(ENAMETOOLONG));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// A socket file nobody answers on is what a killed instance leaves behind.
bool someone_listens(const sockaddr_un& address) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool answered =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return answered;
}

// The socket's folder: made by us when missing, and never one another user could swap.
Result<void> prepare_folder(const fs::path& folder) {
    // Every user must reach the socket in it, whatever the service's umask.
    if (mkdir(folder.c_str(), 0755) == 0)
        chmod(folder.c_str(), 0755);
    else if (errno != EEXIST)
        return fail(errno_text(errno));
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0)
        return fail(errno_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)))
        return fail("the socket's folder " + folder.string() +
                    " is not a folder of this service's own");
    return {};
}

Result<int> bind_socket(const fs::path& path) {
    if (Result<void> folder = prepare_folder(path.parent_path()); !folder.ok())
        return fail(folder.error());
    const Result<sockaddr_un> address = address_of(path);
    if (!address.ok())
        return fail(address.error());
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode))
            return fail(path.string() + " exists and is not a socket");
        if (someone_listens(address.value()))
            return fail("another engine service already listens on " + path.string());
        unlink(path.c_str());
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(errno_text(errno));
    const auto* raw = reinterpret_cast<const sockaddr*>(&address.value());
    if (bind(fd, raw, sizeof(sockaddr_un)) != 0 || chmod(path.c_str(), 0666) != 0 ||
        listen(fd, 64) != 0) {
        const int error = errno;
        close(fd);
        return fail(errno_text(error));
    }
    return fd;
}

// systemd passes the listening socket as descriptor 3 when the environment says it is ours.
std::optional<int> passed_socket() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr || std::atoi(fds) < 1 || std::atol(pid) != getpid())
        return std::nullopt;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    fcntl(kSystemdFirstFd, F_SETFD, FD_CLOEXEC);
    fcntl(kSystemdFirstFd, F_SETFL, fcntl(kSystemdFirstFd, F_GETFL) | O_NONBLOCK);
    return kSystemdFirstFd;
}

class Wakeup {
  public:
    Wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Wakeup() { close(fd_); }
    void ring() {
        const std::uint64_t one = 1;
        (void)!write(fd_, &one, sizeof(one));
    }
    void drain() {
        std::uint64_t count = 0;
        (void)!read(fd_, &count, sizeof(count));
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

class Outbox final : public PeerChannel {
  public:
    explicit Outbox(Wakeup& wakeup) : wakeup_(wakeup) {}
    void send(std::string bytes) override {
        {
            std::lock_guard lock(mutex_);
            if (gone_)
                return;
            if (queued_.size() + bytes.size() > kMaxQueuedBytes) {
                overfull_ = true;
            } else {
                queued_ += bytes;
            }
        }
        wakeup_.ring();
    }
    // What to write now, and whether the peer must go for not reading.
    std::string take(bool& overfull) {
        std::lock_guard lock(mutex_);
        overfull = overfull_;
        return std::exchange(queued_, {});
    }
    void put_back(std::string rest) {
        std::lock_guard lock(mutex_);
        queued_.insert(0, rest);
    }
    bool empty() {
        std::lock_guard lock(mutex_);
        return queued_.empty();
    }
    bool overfull() {
        std::lock_guard lock(mutex_);
        return overfull_;
    }
    void close_down() {
        std::lock_guard lock(mutex_);
        gone_ = true;
        queued_.clear();
    }

  private:
    Wakeup& wakeup_;
    std::mutex mutex_;
    std::string queued_;
    bool overfull_ = false;
    bool gone_ = false;
};

class UnixServer final : public LocalServer {
  public:
    explicit UnixServer(int listener) : listener_(listener) {}
    ~UnixServer() override { close(listener_); }

    void stop() override {
        stopping_ = true;
        wakeup_.ring();
    }
    void set_reserved(std::function<bool(std::uint32_t uid)> reserved) override {
        reserved_ = std::move(reserved);
    }

    void run(AcceptPeer accept) override {
        while (!stopping_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wakeup_.fd(), POLLIN, 0}};
            std::vector<int> order;
            for (auto& [fd, peer] : peers_) {
                short events = peer.draining ? 0 : POLLIN;
                if (!peer.outbox->empty())
                    events |= POLLOUT;
                fds.push_back({fd, events, 0});
                order.push_back(fd);
            }
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                break;
            if (fds[1].revents != 0)
                wakeup_.drain();
            if (fds[0].revents & POLLIN)
                accept_one(accept);
            for (std::size_t i = 0; i < order.size(); ++i) serve(order[i], fds[i + 2].revents);
            // Written out: peers waiting to be dropped go now; so does a peer whose unread
            // replies passed the limit, at once, without waiting for it to read.
            std::vector<int> done;
            for (auto& [fd, peer] : peers_)
                if ((peer.draining && peer.outbox->empty()) || peer.outbox->overfull())
                    done.push_back(fd);
            for (const int fd : done) drop(fd);
        }
        std::vector<int> all;
        for (auto& [fd, peer] : peers_) all.push_back(fd);
        for (const int fd : all) drop(fd);
    }

  private:
    struct Peer {
        // Whom the connection counts against (accountable_uid).
        std::uint32_t account;
        std::unique_ptr<PeerHandler> handler;
        std::shared_ptr<Outbox> outbox;
        bool draining = false;
    };

    void accept_one(const AcceptPeer& accept) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        ucred credentials{};
        socklen_t size = sizeof(credentials);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
            credentials.pid <= 0) {
            close(fd);
            return;
        }
        PeerIdentity identity;
        identity.pid = static_cast<std::uint32_t>(credentials.pid);
        identity.uid = static_cast<std::uint32_t>(credentials.uid);
        identity.gid = static_cast<std::uint32_t>(credentials.gid);
        std::uint32_t account = identity.uid;
        identity.process_start = connected_process_start(fd, credentials, account);
        // A caller that can't be told from a later process with its id is not served.
        if (identity.process_start == 0) {
            close(fd);
            return;
        }
        int of_account = 0;
        for (const auto& [other, peer] : peers_) of_account += peer.account == account ? 1 : 0;
        // The last slots are kept for root and whoever the service says owns its work, so that
        // they are always heard however many connections the others hold.
        const bool reserved = account == 0 || (reserved_ && reserved_(account));
        const std::size_t limit = reserved ? kMaxPeers : kMaxPeers - kReservedPeers;
        if (peers_.size() >= limit || of_account >= kMaxPeersPerUser) {
            close(fd);
            return;
        }
        auto outbox = std::make_shared<Outbox>(wakeup_);
        std::unique_ptr<PeerHandler> handler = accept(identity, outbox);
        if (!handler) {
            close(fd);
            return;
        }
        peers_.emplace(fd, Peer{account, std::move(handler), std::move(outbox)});
    }

    void serve(int fd, short revents) {
        const auto found = peers_.find(fd);
        if (found == peers_.end())
            return;
        Peer& peer = found->second;
        if (revents & (POLLERR | POLLNVAL)) {
            drop(fd);
            return;
        }
        if (revents & POLLOUT) {
            bool overfull = false;
            std::string pending = peer.outbox->take(overfull);
            if (overfull) {
                drop(fd);
                return;
            }
            const ssize_t written = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
            if (written < 0 && errno != EAGAIN && errno != EINTR) {
                drop(fd);
                return;
            }
            if (written < static_cast<ssize_t>(pending.size()))
                peer.outbox->put_back(pending.substr(written < 0 ? 0 : written));
        }
        if (!peer.draining && (revents & (POLLIN | POLLHUP))) {
            char buffer[65536];
            const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                drop(fd);
                return;
            }
            if (got > 0 && !peer.handler->received(std::string_view(buffer, got)))
                peer.draining = true;
        }
    }

    void drop(int fd) {
        const auto found = peers_.find(fd);
        if (found == peers_.end())
            return;
        found->second.outbox->close_down();
        found->second.handler->closed();
        close(fd);
        peers_.erase(found);
    }

    int listener_;
    std::function<bool(std::uint32_t)> reserved_;
    Wakeup wakeup_;
    std::atomic<bool> stopping_{false};
    std::map<int, Peer> peers_;
};

class UnixClient final : public LocalClient {
  public:
    explicit UnixClient(int fd) : fd_(fd) {}
    ~UnixClient() override { close(fd_); }

    Result<void> send(std::string_view bytes) override {
        std::lock_guard lock(write_mutex_);
        while (!bytes.empty()) {
            const ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return fail(errno_text(written < 0 ? errno : EPIPE));
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return {};
    }

    Result<std::string> receive() override {
        char buffer[65536];
        for (;;) {
            const ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return fail(errno_text(errno));
            return std::string(buffer, static_cast<std::size_t>(got));
        }
    }

    void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }
    int fd() const { return fd_; }

  private:
    int fd_;
    std::mutex write_mutex_;
};

}  // namespace

Result<std::unique_ptr<LocalServer>> listen_local(const fs::path& path) {
    if (const std::optional<int> passed = passed_socket())
        return std::unique_ptr<LocalServer>(std::make_unique<UnixServer>(*passed));
    const Result<int> fd = bind_socket(path);
    if (!fd.ok())
        return fail(fd.error());
    return std::unique_ptr<LocalServer>(std::make_unique<UnixServer>(fd.value()));
}

Result<std::unique_ptr<LocalClient>> connect_local(const fs::path& path) {
    const Result<sockaddr_un> address = address_of(path);
    if (!address.ok())
        return fail(address.error());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(errno_text(errno));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address.value()), sizeof(sockaddr_un)) !=
        0) {
        const int error = errno;
        close(fd);
        return fail(errno_text(error));
    }
    return std::unique_ptr<LocalClient>(std::make_unique<UnixClient>(fd));
}

Result<std::unique_ptr<LocalClient>> connect_root_service(const fs::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return fail(errno_text(errno));
    if (!S_ISSOCK(info.st_mode) || info.st_uid != 0)
        return fail(path.string() + " is not a socket of root's");
    Result<std::unique_ptr<LocalClient>> client = connect_local(path);
    if (!client.ok())
        return client;
    // Asked of the kernel before a byte is sent: who listens is who bound the socket.
    ucred server{};
    socklen_t size = sizeof(server);
    if (getsockopt(static_cast<UnixClient&>(*client.value()).fd(), SOL_SOCKET, SO_PEERCRED, &server,
                   &size) != 0)
        return fail(errno_text(errno));
    if (server.uid != 0)
        return fail("the server on " + path.string() + " does not run as root");
    return client;
}

}  // namespace corvane
