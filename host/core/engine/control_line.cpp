/*
 * Gives the engine's local HTTP API a port and secret, writes them into the configuration, and
 * then talks to the engine through them. A line comes either from new_control_line, to be put in
 * place by with_control_line before launch, or from control_line_of, which reads it back out of a
 * configuration already in use. ControlLine holds that line and sends its requests through one
 * authorised GET. Failures come back as Result, Readiness or an empty optional, and the text
 * helpers phrase a failed start for the user.
 */
#include "core/engine/control_line.h"

#include <charconv>
#include <thread>

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The engine gives up on the probe after this; the request to it gets a little longer.
constexpr int kProbeTimeoutMs = 2000;
constexpr std::chrono::milliseconds kProbeRequestLimit{kProbeTimeoutMs + 1000};
// Caps a single readiness ask, so one connection that hangs cannot use up the whole wait before
// still_running is consulted.
constexpr std::chrono::milliseconds kVersionRequestLimit{1000};

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        // Plain char may be signed: byte 0xE9 would be negative and index outside kDigits.
        // Unsigned, it gives 14 and 9, hence "e9".
        const auto value = static_cast<unsigned char>(byte);
        out += kDigits[value >> 4];
        out += kDigits[value & 0x0F];
    }
    return out;
}

}  // namespace

// Works byte by byte, so a UTF-8 letter becomes several escapes (D0 AF gives "%D0%AF"). A slash
// becomes "%2F", which keeps an outbound tag within one path segment.
std::string percent_encode(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto value = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kDigits[value >> 4];
            out += kDigits[value & 0x0F];
        }
    }
    return out;
}

Result<ControlLineAccess> new_control_line(LoopbackHttp& http) {
    const Result<std::uint16_t> port = http.free_port();
    if (!port.ok())
        return fail(port.error());
    const Result<std::string> random = secure_random_bytes(kControlSecretBytes);
    if (!random.ok())
        return fail(random.error());
    // Hex turns the 32 random bytes into 64 characters that need no escaping in JSON or in the
    // header.
    return ControlLineAccess{port.value(), hex(random.value())};
}

std::string with_control_line(std::string_view config_json, const ControlLineAccess& line) {
    nlohmann::ordered_json config = nlohmann::ordered_json::parse(config_json, nullptr, false);
    if (!config.is_object())
        return std::string(config_json);
    // Creates a null entry when the key is missing; the check below turns that, or any other
    // non-object, into an object. The reference points into config's own storage, so add no other
    // top-level key while it is in use.
    nlohmann::ordered_json& experimental = config["experimental"];
    if (!experimental.is_object())
        experimental = nlohmann::ordered_json::object();
    // The line is the launcher's alone: nothing a configuration brought to it stays (a web panel,
    // origins allowed from any page, a listen on the network).
    experimental["clash_api"] = {{"external_controller", "127.0.0.1:" + std::to_string(line.port)},
                                 {"secret", line.secret}};
    return config.dump();
}

std::optional<ControlLineAccess> control_line_of(std::string_view config_json) {
    const nlohmann::json config = nlohmann::json::parse(config_json, nullptr, false);
    if (!config.is_object())
        return std::nullopt;
    const nlohmann::json api =
        config.value("experimental", nlohmann::json::object()).value("clash_api", nlohmann::json());
    if (!api.is_object())
        return std::nullopt;
    const std::string controller = api.value("external_controller", std::string());
    const std::string secret = api.value("secret", std::string());
    constexpr std::string_view kLoopback = "127.0.0.1:";
    if (controller.rfind(kLoopback, 0) != 0 || secret.empty())
        return std::nullopt;
    unsigned port = 0;
    const char* digits = controller.data() + kLoopback.size();
    const auto parsed = std::from_chars(digits, controller.data() + controller.size(), port);
    // The whole remainder must be a port: "90x" stops before the end, an empty one fails to parse,
    // and 70000 fits in unsigned but exceeds the range.
    if (parsed.ec != std::errc() || parsed.ptr != controller.data() + controller.size() ||
        port == 0 || port > 65535)
        return std::nullopt;
    return ControlLineAccess{static_cast<std::uint16_t>(port), secret};
}

std::string not_started_text(std::string_view engine_words) {
    std::string text = kEngineNotStartedPrefix;
    text.append(engine_words);
    // The prefix is never empty, so back() is valid even without engine words. Words that already
    // end in a full stop get no second one.
    if (text.back() != '.')
        text += '.';
    return text;
}

std::string no_answer_text(std::chrono::milliseconds limit) {
    // Rounds up to whole seconds: 1500 ms becomes 2499 and is cut to 2, while 15000 ms stays 15.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit + 999ms).count();
    return not_started_text(std::string(kEngineNoAnswerPrefix) + std::to_string(seconds) + " с");
}

// The HTTP client is kept as a pointer and not owned, so it must outlive this object.
ControlLine::ControlLine(LoopbackHttp& http, ControlLineAccess line, std::string outbound_tag,
                         std::string probe_url)
    : http_(&http),
      line_(std::move(line)),
      outbound_tag_(std::move(outbound_tag)),
      probe_url_(std::move(probe_url)) {}

Result<HttpReply> ControlLine::get(const std::string& target, std::chrono::milliseconds limit) {
    return http_->get(line_.port, target, {{"Authorization", "Bearer " + line_.secret}}, limit);
}

Readiness ControlLine::wait_until_ready(const std::function<bool()>& still_running,
                                        ReadyWait wait) {
    const Clock::time_point deadline = Clock::now() + wait.limit;
    for (;;) {
        const Clock::time_point asked = Clock::now();
        // Truncated to whole milliseconds, so less than one left counts as none and ends the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - asked);
        if (left.count() <= 0)
            return Readiness::NoAnswer;
        const Result<HttpReply> reply = get("/version", std::min(left, kVersionRequestLimit));
        if (reply.ok() && reply.value().status == 200)
            return Readiness::Ready;
        // Asked only after a failed ask, so a 200 wins without consulting the process. An error or
        // any other status just means another round.
        if (!still_running())
            return Readiness::Ended;
        // Polled at a steady pace, however long a refused connection took to say so.
        const Clock::time_point next = std::min(asked + wait.poll, deadline);
        // With a 5 ms poll, a refusal after 2 ms leaves 3 ms to sleep; a slower ask leaves none,
        // and the next follows at once.
        std::this_thread::sleep_until(next);
    }
}

Result<int> ControlLine::probe_delay() {
    if (outbound_tag_.empty())
        return fail("no outbound to measure through");
    const Result<HttpReply> reply = get("/proxies/" + percent_encode(outbound_tag_) +
                                            "/delay?url=" + percent_encode(probe_url_) +
                                            "&timeout=" + std::to_string(kProbeTimeoutMs),
                                        kProbeRequestLimit);
    if (!reply.ok())
        return fail(reply.error());
    // Parsing without exceptions yields a discarded value for bad text, which is not an object, so
    // an error page falls back to "HTTP <status>" below.
    const nlohmann::json body = nlohmann::json::parse(reply.value().body, nullptr, false);
    if (reply.value().status != 200) {
        const std::string message =
            body.is_object() && body.contains("message") && body["message"].is_string()
                ? body["message"].get<std::string>()
                : "HTTP " + std::to_string(reply.value().status);
        return fail(message);
    }
    const auto delay = body.is_object() ? body.find("delay") : body.end();
    // The object test comes first because the iterator is only meaningful for an object. The upper
    // bound keeps the later cast to int lossless, and a fractional number is refused.
    if (!body.is_object() || delay == body.end() || !delay->is_number_integer() ||
        delay->get<std::int64_t>() < 0 || delay->get<std::int64_t>() > 1000000)
        return fail("the engine's delay reply is not readable");
    return static_cast<int>(delay->get<std::int64_t>());
}

}  // namespace corvane
