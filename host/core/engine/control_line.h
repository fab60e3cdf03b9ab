#pragma once
// The engine's control line: its own HTTP API (experimental.clash_api) on a loopback port with a
// fresh secret, through which the host learns that the engine is ready and how long a request
// through the tunnel takes. Whoever launches the engine uses this: the program itself, or the
// engine service.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/platform.h"

namespace corvane {

inline constexpr const char* kDefaultProbeUrl = "https://www.gstatic.com/generate_204";
inline constexpr std::size_t kControlSecretBytes = 32;
inline constexpr const char* kEngineNotStartedPrefix = "sing-box не запустился: ";
inline constexpr const char* kEngineNoAnswerPrefix = "нет ответа за ";

struct ControlLineAccess {
    std::uint16_t port = 0;
    // Hex text; every request carries it as "Authorization: Bearer <secret>".
    std::string secret;

    bool operator==(const ControlLineAccess&) const = default;
};

// A free loopback port and a secret from the system's random source.
Result<ControlLineAccess> new_control_line(LoopbackHttp& http);

// The configuration the engine is given: experimental.clash_api replaced whole by the line,
// everything else as it came, in its order. A
// text that is not a JSON object comes back unchanged: the engine refuses it and says why.
std::string with_control_line(std::string_view config_json, const ControlLineAccess& line);
// The line a configuration sets, for an engine taken over after the program restarted.
std::optional<ControlLineAccess> control_line_of(std::string_view config_json);

// "sing-box не запустился: нет ответа за 15 с."
std::string no_answer_text(std::chrono::milliseconds limit);
// "sing-box не запустился: <the engine's own words>."
std::string not_started_text(std::string_view engine_words);

enum class Readiness { Ready, Ended, NoAnswer };

struct ReadyWait {
    // Often: the connect waits for the first answer after the engine is ready, and an ask that
    // meets a closed port on loopback costs next to nothing.
    std::chrono::milliseconds poll{5};
    std::chrono::milliseconds limit{15000};
};

class ControlLine {
  public:
    // `outbound_tag`: the outbound the delay goes through; `probe_url`: where it goes.
    ControlLine(LoopbackHttp& http, ControlLineAccess line, std::string outbound_tag,
                std::string probe_url);

    // Asks GET /version every `wait.poll` until it answers 200, `still_running` says the engine
    // has ended, or `wait.limit` has passed.
    Readiness wait_until_ready(const std::function<bool()>& still_running, ReadyWait wait);
    // GET /proxies/<tag>/delay?url=<probe>&timeout=2000: the engine fetches the probe through
    // the outbound and tells how long it took, in ms; or why it did not.
    Result<int> probe_delay();

    const ControlLineAccess& line() const { return line_; }
    // Whether there is an outbound to measure through; without one no delay is ever known, and
    // that alone says nothing against the tunnel.
    bool measures() const { return !outbound_tag_.empty(); }

  private:
    Result<HttpReply> get(const std::string& target, std::chrono::milliseconds limit);

    LoopbackHttp* http_;
    ControlLineAccess line_;
    std::string outbound_tag_;
    std::string probe_url_;
};

// Percent-encodes everything but the unreserved characters, for a path segment or a query value.
std::string percent_encode(std::string_view text);

}  // namespace corvane
