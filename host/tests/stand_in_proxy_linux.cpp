// Linux: the proxy is Debian's microsocks, run as a child that the kernel ends together with the
// engine, so not even a killed engine leaves a proxy behind.

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "stand_in_proxy.h"

namespace corvane::stand_in {
namespace {

constexpr const char* kProxyProgram = "microsocks";

class Microsocks final : public SocksProxy {
  public:
    explicit Microsocks(pid_t pid) : pid_(pid) {}
    ~Microsocks() override {
        kill(pid_, SIGTERM);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    // Its own count of the bytes it read (rchar): readable by the process that started it.
    std::int64_t bytes_carried() const override {
        std::ifstream io("/proc/" + std::to_string(pid_) + "/io");
        for (std::string name; io >> name;) {
            std::int64_t value = 0;
            io >> value;
            if (name == "rchar:")
                return value;
        }
        return 0;
    }

  private:
    pid_t pid_;
};

bool accepts_connections(const Endpoint& endpoint) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(endpoint.host.c_str(), std::to_string(endpoint.port).c_str(), &hints, &found) !=
        0) {
        return false;
    }
    bool connected = false;
    for (addrinfo* address = found; address && !connected; address = address->ai_next) {
        const int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            continue;
        }
        connected = connect(fd, address->ai_addr, address->ai_addrlen) == 0;
        close(fd);
    }
    freeaddrinfo(found);
    return connected;
}

}  // namespace

Result<std::unique_ptr<SocksProxy>> serve_socks_proxy(const Endpoint& endpoint) {
    const std::string port = std::to_string(endpoint.port);
    // Someone else's listener would answer the readiness check below in the proxy's place.
    if (accepts_connections(endpoint)) {
        return fail(endpoint.host + ":" + port + " is already in use");
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        return fail(std::string("fork: ") + std::strerror(errno));
    }
    if (child == 0) {
        // Ended with the engine, however the engine ends; the engine may already be gone.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(1);
        }
        execlp(kProxyProgram, kProxyProgram, "-i", endpoint.host.c_str(), "-p", port.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }

    // The engine counts as started only once its proxy takes connections, as sing-box's would.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return fail(code == 127 ? std::string(kProxyProgram) + " is not installed"
                                    : std::string(kProxyProgram) + " could not serve " +
                                          endpoint.host + ":" + port);
        }
        if (accepts_connections(endpoint)) {
            return std::unique_ptr<SocksProxy>(std::make_unique<Microsocks>(child));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return fail(std::string(kProxyProgram) + " did not start listening on " + endpoint.host + ":" +
                port);
}

}  // namespace corvane::stand_in
