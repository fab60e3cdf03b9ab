#pragma once
// The loopback HTTP client: plain HTTP/1.1 to a listener on 127.0.0.1, the engine's control line.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace corvane {

namespace fs = std::filesystem;

// What came back for one HTTP request.
struct HttpReply {
    int status = 0;
    std::string body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Plain HTTP/1.1 to a listener on 127.0.0.1: the engine's control line. Nothing here leaves the
// machine, so there is no name lookup and no TLS.
class LoopbackHttp {
  public:
    virtual ~LoopbackHttp() = default;
    // A TCP port on 127.0.0.1 that nothing listens on now, chosen by the system. Another program
    // may still take it before the engine does; the engine then says so in its log.
    virtual Result<std::uint16_t> free_port() = 0;
    // GET `target` (the path and query, already encoded) with these headers; the whole exchange
    // within `limit`. Fails with the system's text, "timed out", or the reason the reply could
    // not be read.
    virtual Result<HttpReply> get(std::uint16_t port, const std::string& target,
                                  const HttpHeaders& headers, std::chrono::milliseconds limit) = 0;

    // Told the body's bytes of a streamed reply as they come, and "" at least every
    // kStreamTick while none do; returning false ends the stream.
    using StreamBytes = std::function<bool(std::string_view)>;
    static constexpr std::chrono::milliseconds kStreamTick{200};
    // GET `target` and read its body as it comes, for as long as the engine keeps sending:
    // ends with success when `on_bytes` says so; fails with the system's text, "timed out" when
    // nothing came for `idle_limit`, "HTTP <status>" for a status other than 200, or "closed"
    // when the engine ended the reply.
    virtual Result<void> stream(std::uint16_t port, const std::string& target,
                                const HttpHeaders& headers, std::chrono::milliseconds idle_limit,
                                const StreamBytes& on_bytes) {
        (void)port, (void)target, (void)headers, (void)idle_limit, (void)on_bytes;
        return fail("streaming is not supported");
    }
};

std::unique_ptr<LoopbackHttp> make_loopback_http();

}  // namespace corvane
