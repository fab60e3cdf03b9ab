#pragma once
// The stand-in engine's demo proxy: when its configuration's first inbound listens on a loopback
// address, the engine serves a real SOCKS5 proxy there, so traffic can pass through an engine
// that the program launched. Serving it is OS-specific; choosing the endpoint is not.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace corvane::stand_in {

struct Endpoint {
    std::string host;
    int port = 0;
};

// The first inbound's listen address and port, when the address is a loopback one and the port
// a valid one; anything else asks for no proxy (the stand-in never listens beyond this machine).
std::optional<Endpoint> loopback_inbound(const nlohmann::json& config);

// A SOCKS5 proxy that serves for as long as the object lives.
class SocksProxy {
  public:
    virtual ~SocksProxy() = default;
    // The bytes the proxy has read so far, both ways (what it carried); 0 where it cannot tell.
    virtual std::int64_t bytes_carried() const { return 0; }
};

// Starts the proxy and returns once it accepts connections; fails with a text for the engine's
// error stream.
Result<std::unique_ptr<SocksProxy>> serve_socks_proxy(const Endpoint& endpoint);

}  // namespace corvane::stand_in
