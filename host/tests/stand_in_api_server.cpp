// The stand-in's control line on a socket of its own, one request at a time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stand_in_api.h"
#include "stand_in_net.h"

namespace corvane::stand_in {
namespace {

using Clock = std::chrono::steady_clock;

using net::Socket;

// Serves a small HTTP API on a loopback socket and makes real loopback requests to measure delays.
// One thread accepts a connection, reads its request, checks the secret and answers before taking
// the next. A /traffic request is the exception: it moves to a thread of its own, which then owns
// the socket, so a long stream does not hold up other requests. The free functions above the
// server do the socket, SOCKS5 and URL work that its methods build on.
bool send_all(Socket fd, const std::string& bytes) {
    // One send may take fewer bytes than offered, so the loop goes on from where the last one
    // ended. Empty input counts as sent.
    for (std::size_t sent = 0; sent < bytes.size();) {
        const long n = net::send_some(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until `enough` says so, the peer closes, or two seconds pass.
template <class Enough>
std::string receive(Socket fd, Enough enough) {
    std::string bytes;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    char buffer[4096];
    while (!enough(bytes) && Clock::now() < deadline) {
        // Waiting in steps of 100 ms lets the loop notice the deadline when the peer sends
        // nothing.
        if (!net::readable(fd, 100))
            continue;
        const long n = net::receive_some(fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    // A timeout or a closed peer returns whatever has arrived, with no sign that it is incomplete,
    // so callers check the content themselves. It may also hold more than `enough` asked for.
    return bytes;
}

// SOCKS5 without authentication, CONNECT to an IPv4 address.
bool socks_connect(Socket fd, const std::string& host, int port) {
    // The greeting is version 5, one method offered, method 0. The length 3 is given because the
    // text ends in a zero byte, at which a plain C string would stop.
    if (!send_all(fd, std::string("\x05\x01\x00", 3)))
        return false;
    if (receive(fd, [](const std::string& b) { return b.size() >= 2; }) !=
        std::string("\x05\x00", 2))
        return false;
    const std::uint32_t ip = net::parse_ipv4(host).value_or(0);
    std::string request("\x05\x01\x00\x01", 4);
    for (int shift = 24; shift >= 0; shift -= 8) request += static_cast<char>((ip >> shift) & 0xFF);
    request += static_cast<char>((port >> 8) & 0xFF);
    request += static_cast<char>(port & 0xFF);
    if (!send_all(fd, request))
        return false;
    // Ten bytes are a full reply with an IPv4 address: four of header, four of address, two of
    // port. The second byte is the result, and 0 means connected.
    const std::string reply = receive(fd, [](const std::string& b) { return b.size() >= 10; });
    return reply.size() >= 2 && reply[1] == 0;
}

struct Target {
    std::string host;
    int port = 80;
    std::string path = "/";
};

// "http://127.x.y.z[:port][/path]" only.
std::optional<Target> loopback_http_target(const std::string& url) {
    constexpr std::string_view kScheme = "http://";
    if (url.rfind(kScheme, 0) != 0)
        return std::nullopt;
    const std::string rest = url.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    Target target;
    if (slash != std::string::npos)
        target.path = rest.substr(slash);
    const std::size_t colon = authority.find(':');
    target.host = authority.substr(0, colon);
    if (colon != std::string::npos)
        target.port = std::atoi(authority.c_str() + colon + 1);
    const std::optional<std::uint32_t> ip = net::parse_ipv4(target.host);
    if (!ip || (*ip >> 24) != 127)
        return std::nullopt;
    return target;
}

std::string url_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Two more characters must follow the percent sign: "%41" becomes "A", while a cut-off
        // "%4" at the end is copied as it stands. A plus sign is not turned into a space.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string query_value(const std::string& query, const std::string& name) {
    std::size_t pos = 0;
    while (pos <= query.size()) {
        // The last pair has no "&" after it, so its end is the end of the query; pos then moves
        // past the size and the loop stops.
        const std::size_t end = std::min(query.find('&', pos), query.size());
        const std::string pair = query.substr(pos, end - pos);
        // The "=" is part of the comparison, so looking for "url" does not match "url2=x". The
        // first match wins, and a missing name gives the same empty text as an empty value.
        if (pair.rfind(name + "=", 0) == 0)
            return url_decode(pair.substr(name.size() + 1));
        pos = end + 1;
    }
    return {};
}

// The length counts the bytes of the serialised body. The reply announces a close because a
// connection carries a single request.
std::string reply(int status, const char* reason, const nlohmann::json& body) {
    const std::string text = body.dump();
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\nConnection: close\r\n\r\n" + text;
}

class Server final : public ControlApi {
  public:
    Server(ApiSettings settings, Socket listener)
        : settings_(std::move(settings)), listener_(listener), thread_([this] { serve(); }) {}
    // The serving thread is joined first because it alone adds to streams_; going through the
    // vector while it could still grow would be a race. The flag must be set before either join,
    // or the loops would not end.
    ~Server() override {
        stopping_ = true;
        thread_.join();
        for (std::thread& stream : streams_) stream.join();
    }

  private:
    void serve() {
        while (!stopping_) {
            // A wait of 50 ms at most brings the loop back to stopping_. Blocking in accept would
            // leave the destructor waiting for a client.
            if (!net::readable(listener_.get(), 50))
                continue;
            const Socket peer = net::accept_peer(listener_.get());
            if (peer == net::kNoSocket)
                continue;
            answer(peer);
        }
    }

    void answer(Socket fd) {
        if (!answer_on(fd))
            net::close_socket(fd);
    }

    // The callback is optional, and calling an empty std::function throws, so an unset one counts
    // as zero bytes.
    std::int64_t proxy_bytes() const { return settings_.proxy_bytes ? settings_.proxy_bytes() : 0; }

    const nlohmann::json& switches() const {
        // Static, because the method returns a reference and the empty fallback has to outlive the
        // call.
        static const nlohmann::json none = nlohmann::json::object();
        const auto it = settings_.config.find("stand_in");
        return it != settings_.config.end() && it->is_object() ? *it : none;
    }

    std::string first_outbound() const {
        // A missing list gives null, which fails the array test below, so front() is not reached
        // without an element. The reference keeps the returned temporary alive.
        const nlohmann::json& outbounds = settings_.config.value("outbounds", nlohmann::json());
        if (!outbounds.is_array() || outbounds.empty() || !outbounds.front().is_object())
            return {};
        return outbounds.front().value("tag", std::string());
    }

    // One line a second, chunked, until the engine ends or the peer goes; the socket is the
    // stream's to close.
    void stream_traffic(Socket fd) {
        const nlohmann::json fixed = switches().value("traffic", nlohmann::json::object());
        // With the default -1 the count never equals the limit and the stream has no end of its
        // own; 0 ends it before the first line.
        const int lines = switches().value("traffic_lines", -1);
        // The starting point for the first line, so bytes carried before this stream opened are
        // not reported as speed.
        std::int64_t carried = proxy_bytes();
        bool ok = send_all(fd,
                           "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n");
        for (int sent = 0; ok && !stopping_ && sent != lines; ++sent) {
            // Twenty waits of 50 ms make the one-second pace while letting a shutdown cut in
            // quickly.
            for (int waited = 0; waited < 20 && !stopping_; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::int64_t now = proxy_bytes();
            // The proxy's share is the growth since the last line: with a fixed "down" of 100 and
            // a total going from 5000 to 5300, the line says 400.
            const nlohmann::json line{{"up", fixed.value("up", 0)},
                                      {"down", fixed.value("down", 0) + (now - carried)}};
            carried = now;
            const std::string text = line.dump() + "\n";
            char size[16];
            // Chunk sizes are hexadecimal and count the newline inside the text but not the line
            // break that closes the chunk: 18 bytes are announced as "12".
            std::snprintf(size, sizeof size, "%zx\r\n", text.size());
            ok = send_all(fd, size + text + "\r\n");
        }
        // The zero-length chunk tells the client that the stream ended in order. It is left out
        // when a send has already failed.
        if (ok)
            send_all(fd, "0\r\n\r\n");
        log_line("DEBUG", "[api] /traffic stream ended");
        net::close_socket(fd);
    }

    std::string connections() const {
        nlohmann::json list = switches().value("connections", nlohmann::json::array());
        if (!list.is_array())
            list = nlohmann::json::array();
        // The proxy's entry goes in before the totals are summed, so they include it: 100 listed
        // bytes and 50 carried give a downloadTotal of 150.
        if (const std::int64_t carried = proxy_bytes(); carried > 0) {
            list.push_back({{"id", "stand-in-proxy"},
                            {"chains", {first_outbound()}},
                            {"upload", 0},
                            {"download", carried}});
        }
        std::int64_t upload = 0;
        std::int64_t download = 0;
        for (const nlohmann::json& connection : list) {
            // An entry that is not an object is still listed but adds nothing to the totals.
            if (!connection.is_object())
                continue;
            upload += connection.value("upload", std::int64_t{0});
            download += connection.value("download", std::int64_t{0});
        }
        return reply(200, "OK",
                     {{"uploadTotal", upload}, {"downloadTotal", download}, {"connections", list}});
    }

    // False when the socket is left open for a stream of its own.
    bool answer_on(Socket fd) {
        const std::string request = receive(
            fd, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
        const std::size_t line_end = request.find("\r\n");
        const std::string line = request.substr(0, line_end);
        // In "GET /version HTTP/1.1" the spaces are at 3 and 12, so the target is the 8 characters
        // from 4. A request that timed out empty has no spaces and gets the 400.
        const std::size_t first = line.find(' ');
        const std::size_t second = line.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            send_all(fd, reply(400, "Bad Request", {{"message", "bad request"}}));
            return false;
        }
        const std::string method = line.substr(0, first);
        const std::string target = line.substr(first + 1, second - first - 1);
        const std::string path = target.substr(0, target.find('?'));
        const std::string query =
            target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);

        // Checked before any path, so an unknown path without the secret gives 401 and not 404.
        // The line breaks on both sides make the whole header line match, so a longer value that
        // merely starts with the secret is refused.
        if (request.find("\r\nAuthorization: Bearer " + settings_.secret + "\r\n") ==
            std::string::npos) {
            log_line("WARN", "[api] " + method + " " + path + " 401 without the secret");
            send_all(fd, reply(401, "Unauthorized", {{"message", "Unauthorized"}}));
            return false;
        }
        if (method == "GET" && path == "/traffic") {
            log_line("DEBUG", "[api] GET /traffic 200");
            // The descriptor is captured by value and closed by the stream. Returning true keeps
            // answer() from closing it a second time while the stream still writes.
            streams_.emplace_back([this, fd] { stream_traffic(fd); });
            return true;
        }
        if (method == "GET" && path == "/connections") {
            log_line("DEBUG", "[api] GET /connections 200");
            send_all(fd, connections());
            return false;
        }
        if (method == "GET" && path == "/version") {
            log_line("DEBUG", "[api] GET /version 200");
            send_all(fd, reply(200, "OK", {{"version", "stand-in"}, {"premium", false}}));
            return false;
        }
        constexpr std::string_view kProxies = "/proxies/";
        constexpr std::string_view kDelay = "/delay";
        // The size test demands a tag of at least one character: the two fixed parts take 9 and 6,
        // so "/proxies/a/delay" with 16 passes.
        if (method == "GET" && path.rfind(kProxies, 0) == 0 &&
            path.size() > kProxies.size() + kDelay.size() &&
            path.compare(path.size() - kDelay.size(), kDelay.size(), kDelay) == 0) {
            // Cut out first and decoded afterwards, so an encoded slash in the tag is not taken
            // for part of the path.
            const std::string tag = url_decode(
                path.substr(kProxies.size(), path.size() - kProxies.size() - kDelay.size()));
            send_all(fd, delay(tag, query_value(query, "url")));
            return false;
        }
        log_line("WARN", "[api] " + method + " " + path + " 404");
        send_all(fd, reply(404, "Not Found", {{"message", "Resource not found"}}));
        return false;
    }

    bool has_outbound(const std::string& tag) const {
        const nlohmann::json& outbounds = settings_.config.value("outbounds", nlohmann::json());
        if (!outbounds.is_array())
            return false;
        for (const nlohmann::json& outbound : outbounds) {
            if (outbound.is_object() && outbound.value("tag", std::string()) == tag)
                return true;
        }
        return false;
    }

    // While the block file exists traffic does not pass: for every engine when it is empty, else
    // for the engines whose process ids it lists, one a line (the engine whose network went away,
    // while a new one started after it passes).
    static bool blocked(const std::string& block_file) {
        // Opened anew for every delay request, so traffic can be stopped and let through while the
        // engine runs.
        std::ifstream in(block_file);
        if (block_file.empty() || !in)
            return false;
        const std::string own = net::own_pid();
        bool listed_any = false;
        for (std::string line; std::getline(in, line);) {
            if (line.empty())
                continue;
            if (line == own)
                return true;
            // Remembers that the file names some other engine. With "12" and "34" listed, engine
            // 34 is blocked and engine 56 is not; a file of blank lines blocks both.
            listed_any = true;
        }
        return !listed_any;
    }

    std::string delay(const std::string& tag, const std::string& url) {
        if (!has_outbound(tag)) {
            log_line("WARN", "[api] delay through unknown outbound " + tag);
            return reply(404, "Not Found", {{"message", "Resource not found"}});
        }
        const nlohmann::json switches =
            settings_.config.value("stand_in", nlohmann::json::object());
        const std::string block_file = switches.value("block_file", std::string());
        const auto began = Clock::now();
        const std::optional<Target> target = loopback_http_target(url);
        bool passed = false;
        // The address is judged before the block file, so a target beyond loopback is logged as
        // such even while traffic is blocked. All three failures end in the same 504, and the log
        // line tells them apart.
        if (!target) {
            log_line("ERROR", "[api] delay " + url + ": the stand-in reaches loopback http only");
        } else if (blocked(block_file)) {
            log_line("ERROR", "[api] delay " + url + ": traffic does not pass");
        } else {
            passed = fetch(*target);
            if (!passed)
                log_line("ERROR", "[api] delay " + url + ": no answer");
        }
        if (!passed)
            return reply(504, "Gateway Timeout",
                         {{"message", "An error occurred in the delay test"}});
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        // A configured delay replaces the measured one only here, after a successful request; it
        // cannot turn a failure into a success.
        const int delay_ms = switches.value("delay_ms", static_cast<int>(took));
        log_line("INFO", "[api] delay through " + tag + ": " + std::to_string(delay_ms) + " ms");
        return reply(200, "OK", {{"delay", delay_ms}});
    }

    // A GET for the target, through the stand-in's own proxy when it serves one.
    bool fetch(const Target& target) {
        // With a proxy the connection goes to the proxy, and socks_connect then names the real
        // target. "localhost" is written out as an address because the connect call works on IPv4
        // addresses.
        const net::Held fd(settings_.proxy ? net::connect_ipv4(settings_.proxy->host == "localhost"
                                                                   ? "127.0.0.1"
                                                                   : settings_.proxy->host,
                                                               settings_.proxy->port)
                                           : net::connect_ipv4(target.host, target.port));
        if (fd.get() == net::kNoSocket)
            return false;
        if (settings_.proxy && !socks_connect(fd.get(), target.host, target.port))
            return false;
        if (!send_all(fd.get(), "GET " + target.path + " HTTP/1.1\r\nHost: " + target.host +
                                    "\r\nConnection: close\r\n\r\n"))
            return false;
        const std::string answer = receive(
            fd.get(), [](const std::string& b) { return b.find("\r\n") != std::string::npos; });
        // Any HTTP status counts as an answer, a 404 included: what matters is that bytes came
        // back through the path.
        return answer.rfind("HTTP/1.", 0) == 0;
    }

    ApiSettings settings_;
    net::Held listener_;
    // Set by the thread that destroys the server and read by the serving and stream threads, hence
    // atomic.
    std::atomic<bool> stopping_{false};
    // Started by the serving thread only; joined when the engine ends.
    std::vector<std::thread> streams_;
    // Has to stay the last member. Members are initialised in the order they are declared, and the
    // new thread uses the listener, the flag and the stream list as soon as it starts.
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ControlApi>> serve_control_api(const ApiSettings& settings) {
    std::string error;
    // Listening starts before the server object exists, so a port already in use comes back as an
    // error text and no thread is started.
    const Socket listener = net::listen_loopback(settings.port, error);
    if (listener == net::kNoSocket)
        return fail("start service: start clash api: listen tcp 127.0.0.1:" +
                    std::to_string(settings.port) + ": " + error);
    // The server keeps its own copy of the settings, so the caller's need not outlive this call.
    return std::unique_ptr<ControlApi>(std::make_unique<Server>(settings, listener));
}

}  // namespace corvane::stand_in
