#pragma once
// The engine service's protocol: one JSON object a line (UTF-8, at most kMaxLineBytes), both
// ways. The program sends typed requests with a number `id`; the service answers each once with
// the same id, and tells subscribers every change of the connection state.
//
//   {"id":1,"request":"start","config":{...}}   -> {"id":1,"ok":true,"state":S}
//   {"id":2,"request":"stop"}                   -> {"id":2,"ok":false,"error":"<text>"}
//   {"id":3,"request":"state"}
//   {"id":4,"request":"subscribe"}              -> then {"event":"connection-state","state":S}
//   {"id":5,"request":"log","after":N}          -> {"id":5,"ok":true,"lines":[...]}
//   {"id":6,"request":"start","config":{...},"block":{"allowLan":true}}   (full mode, blocked)
//   {"id":7,"request":"end-block"}              -> the block lifted, the engine left alone
//   {"id":8,"request":"traffic-line"}           -> {"id":8,"ok":true,"traffic":{"port":P,
//                                                   "secret":"<hex>","tunnel":"<outbound tag>"}}
//     (the running engine's control line, for the user who started it alone: the program reads
//     the tunnel's traffic off it while its window is shown)
//
// S is the state as the program shows it (to_json of ConnectionState). Nothing a peer sends can
// crash either side: a line that is too long, too deep, not JSON or not a known request gets an
// error reply, with its id when one could be read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/connection/state.h"
#include "core/engine/traffic.h"

namespace corvane {

inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;
inline constexpr int kMaxNesting = 64;

inline constexpr const char* kBadRequest = "Неверный запрос к службе подключения.";
inline constexpr const char* kRequestTooLong = "Запрос к службе подключения слишком длинный.";
inline constexpr const char* kUnknownRequest = "Неизвестный запрос к службе подключения.";
inline constexpr const char* kBadServiceReply = "Служба подключения ответила непонятно.";

enum class RequestKind { Start, Stop, State, Subscribe, Log, EndBlock, TrafficLine };

struct ServiceRequest {
    std::int64_t id = 0;
    RequestKind kind = RequestKind::State;
    // The engine configuration, for a start: always a JSON object.
    nlohmann::json config;
    // For a log request: only lines after this number.
    std::optional<std::int64_t> after;
    // For a start: the block asked for with it; without it a start lifts any block.
    std::optional<BlockChoice> block;
};

// A line that is no request: the text to answer with, and the id when the line had one.
struct RequestRefusal {
    std::optional<std::int64_t> id;
    std::string error;
};

std::variant<ServiceRequest, RequestRefusal> parse_request(std::string_view line);
// The line a client sends, with its newline.
std::string encode_request(const ServiceRequest& request);

// The service's lines, each with its newline.
std::string encode_ok(std::int64_t id, const ConnectionState& state);
std::string encode_ok_lines(std::int64_t id, const nlohmann::json& lines);
// `source.count_all` stays the program's to decide: it is not sent.
std::string encode_ok_traffic(std::int64_t id, const TrafficSource& source);
std::string encode_error(std::optional<std::int64_t> id, std::string_view text);
std::string encode_state_event(const ConnectionState& state);

// What a client reads: a reply to one of its requests, or a state event.
struct ServiceReply {
    std::optional<std::int64_t> id;  // none for an event, or for a refusal of an unreadable line
    bool ok = false;
    std::optional<ConnectionState> state;
    std::string error;
    nlohmann::json lines;  // for a log reply
    std::optional<TrafficSource> traffic;  // for a traffic-line reply
    bool is_event = false;
};
std::optional<ServiceReply> parse_reply(std::string_view line);

// Splits a byte stream into lines. A line longer than kMaxLineBytes is reported once and its
// bytes are dropped up to the next newline, so a peer cannot make the reader hold more.
class LineReader {
  public:
    explicit LineReader(std::size_t max_line = kMaxLineBytes) : max_line_(max_line) {}
    void feed(std::string_view bytes);
    // The next whole line, without its newline ("" may be a line); nothing when none is ready.
    // `too_long` is set when the line was over the limit (its text is then empty).
    std::optional<std::string> next(bool& too_long);
    // Whether the line being read is already over the limit: a server may answer and drop the
    // peer at once instead of reading on to a newline that may never come.
    bool overflowing() const { return discarding_; }

  private:
    std::size_t max_line_;
    std::string buffer_;
    bool discarding_ = false;
    struct Ready {
        std::string text;
        bool too_long;
    };
    std::vector<Ready> ready_;
    std::size_t ready_head_ = 0;
};

}  // namespace corvane
