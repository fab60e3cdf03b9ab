#pragma once
// The stand-in engine's control line: what the program uses of the real engine's API
// (experimental.clash_api), served on the loopback port the configuration names, with its secret:
//
//   GET /version                               -> 200 {"version": ...}
//   GET /proxies/<tag>/delay?url=U&timeout=T   -> 200 {"delay": ms}, or 504 {"message": ...}
//   GET /traffic      -> 200, chunked: {"up":N,"down":N} and a newline every second, each stream
//                        served on a thread of its own
//   GET /connections  -> 200 {"uploadTotal","downloadTotal","connections":[...]}
//   any request without "Authorization: Bearer <secret>" -> 401
//
// The delay is a real request for U (an http address on a loopback IPv4 address only: the
// stand-in never reaches beyond the machine) through the stand-in's own SOCKS5 proxy when it
// serves one, else straight to U. Every request is logged on the standard output. Switches, in
// the configuration's "stand_in" object:
//   "delay_ms": N      the delay reported after a successful request (else the time it took);
//   "block_file": P    while the file P exists, traffic does not pass: every delay fails; when
//                      P lists process ids (one a line), only in those engines;
//   "traffic": {"up":N,"down":N}   added to every line of /traffic;
//   "traffic_lines": N  each /traffic stream ends after N lines (a stream that drops);
//   "connections": [...]           listed by /connections as given (id, chains, upload,
//                      download), with the proxy's own connection after them while it has carried
//                      anything: its bytes in both the speed and the totals, through the first
//                      outbound.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "stand_in_proxy.h"

namespace corvane::stand_in {

struct ApiSettings {
    int port = 0;
    std::string secret;
    nlohmann::json config;
    std::optional<Endpoint> proxy;
    // The bytes the stand-in's proxy has carried so far.
    std::function<std::int64_t()> proxy_bytes;
};

// The control line the configuration asks for (a loopback external_controller); nothing when
// it asks for none.
std::optional<ApiSettings> control_api_settings(const nlohmann::json& config);

class ControlApi {
  public:
    virtual ~ControlApi() = default;
};

// Serves until the object is destroyed; fails with a text for the engine's error stream.
Result<std::unique_ptr<ControlApi>> serve_control_api(const ApiSettings& settings);

// One line on the standard output, whole, whichever thread writes it; appended to the file the
// configuration's log.output names instead, when it names one (as the real engine does).
void log_line(const std::string& level, const std::string& text);
void log_to_file(const std::string& utf8_path);

}  // namespace corvane::stand_in
