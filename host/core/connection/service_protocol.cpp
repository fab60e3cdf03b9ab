/*
 * Turns lines of text into checked requests and replies, and back, for both ends of the engine
 * service's connection. LineReader cuts the incoming byte stream into lines; parse_request or
 * parse_reply then passes one line through parse_line, which tests its size, nesting and encoding
 * before parsing, and picks typed fields out of the object. Bad input comes back as a
 * RequestRefusal or an empty optional. The encode functions go the other way and end in line_of,
 * which adds the newline that the reader at the other end splits on.
 */
#include "core/connection/service_protocol.h"

#include "base/utf8.h"

namespace corvane {
namespace {

using nlohmann::json;

// Deeper than any engine configuration, and checked before parsing so that no peer decides how
// deep the parser recurses.
bool nesting_within(std::string_view line, int limit) {
    // Objects and arrays share one count: with a limit of 2, [{}] passes, while [{"a":[]}] stops
    // at its third opening bracket.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : line) {
        if (in_string) {
            // A backslash covers only the character after it, so an escaped quote does not end the
            // string and brackets behind it stay uncounted.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit)
                return false;
        } else if (c == '}' || c == ']') {
            // A stray closing bracket can take this below zero; the parser refuses such text
            // later, so balance is not checked here.
            --depth;
        }
    }
    return true;
}

// A missing id, null, "1" and 1.0 all give nothing. parse_request refuses a line without an id,
// while parse_reply accepts one.
std::optional<std::int64_t> read_id(const json& object) {
    const auto id = object.find("id");
    if (id == object.end() || !id->is_number_integer())
        return std::nullopt;
    return id->get<std::int64_t>();
}

// Must stay the inverse of kind_name: a name changed in only one of them makes encode_request send
// what parse_request refuses as unknown.
std::optional<RequestKind> kind_named(const std::string& name) {
    if (name == "start")
        return RequestKind::Start;
    if (name == "stop")
        return RequestKind::Stop;
    if (name == "state")
        return RequestKind::State;
    if (name == "subscribe")
        return RequestKind::Subscribe;
    if (name == "log")
        return RequestKind::Log;
    if (name == "end-block")
        return RequestKind::EndBlock;
    if (name == "traffic-line")
        return RequestKind::TrafficLine;
    return std::nullopt;
}

const char* kind_name(RequestKind kind) {
    switch (kind) {
        case RequestKind::Start:
            return "start";
        case RequestKind::Stop:
            return "stop";
        case RequestKind::State:
            return "state";
        case RequestKind::Subscribe:
            return "subscribe";
        case RequestKind::Log:
            return "log";
        case RequestKind::EndBlock:
            return "end-block";
        case RequestKind::TrafficLine:
            return "traffic-line";
    }
    return "state";
}

std::optional<json> parse_line(std::string_view line) {
    // Size is tested first, so that the two scans after it run over at most kMaxLineBytes.
    if (line.size() > kMaxLineBytes || !nesting_within(line, kMaxNesting) || !is_valid_utf8(line))
        return std::nullopt;
    // The last argument turns parse exceptions off: broken text gives a discarded value instead.
    // Valid JSON that is no object, such as [1], is refused with it.
    json parsed = json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

// {"port","secret","tunnel"}: a loopback port, the line's secret, the tunnel's outbound.
std::optional<TrafficSource> traffic_source_from(const json& traffic) {
    if (!traffic.is_object())
        return std::nullopt;
    const auto port = traffic.find("port");
    const auto secret = traffic.find("secret");
    const auto tunnel = traffic.find("tunnel");
    // Each find result is compared with end() before it is dereferenced, so the order of these
    // tests matters. The range is checked before the narrowing to 16 bits below, where 65537 would
    // become 1; a negative port is not an unsigned number and fails too.
    if (port == traffic.end() || !port->is_number_unsigned() || *port == 0 || *port > 65535 ||
        secret == traffic.end() || !secret->is_string() || tunnel == traffic.end() ||
        !tunnel->is_string())
        return std::nullopt;
    TrafficSource source;
    source.line.port = port->get<std::uint16_t>();
    source.line.secret = secret->get<std::string>();
    source.tunnel_tag = tunnel->get<std::string>();
    return source;
}

// The compact dump escapes line breaks inside strings, so the newline added here is the only one
// and each call gives exactly one line.
std::string line_of(const json& object) {
    // Invalid UTF-8 cannot come from our own texts, but a replaced byte is better than a throw.
    return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

std::variant<ServiceRequest, RequestRefusal> parse_request(std::string_view line) {
    // parse_line tests the length as well but gives no reason; testing it here first lets the
    // answer say that the line was too long.
    if (line.size() > kMaxLineBytes)
        return RequestRefusal{std::nullopt, kRequestTooLong};
    const std::optional<json> parsed = parse_line(line);
    if (!parsed)
        return RequestRefusal{std::nullopt, kBadRequest};
    const std::optional<std::int64_t> id = read_id(*parsed);
    if (!id)
        return RequestRefusal{std::nullopt, kBadRequest};
    // From here on the id is known and goes into every refusal, so that the client can match the
    // answer to its request.
    const auto name = parsed->find("request");
    if (name == parsed->end() || !name->is_string())
        return RequestRefusal{id, kBadRequest};
    const std::optional<RequestKind> kind = kind_named(name->get<std::string>());
    if (!kind)
        return RequestRefusal{id, kUnknownRequest};

    ServiceRequest request;
    request.id = *id;
    request.kind = *kind;
    // Extra fields are read only for the kinds that use them: a config sent with a stop is
    // ignored, not refused.
    if (*kind == RequestKind::Start) {
        const auto config = parsed->find("config");
        if (config == parsed->end() || !config->is_object())
            return RequestRefusal{id, kBadRequest};
        request.config = std::move(*config);
        if (const auto block = parsed->find("block"); block != parsed->end()) {
            // A block that is present but malformed, such as true or {}, refuses the whole start,
            // so a client never gets an unblocked start after asking for a block badly.
            const auto allow_lan = block->is_object() ? block->find("allowLan") : block->end();
            if (!block->is_object() || allow_lan == block->end() || !allow_lan->is_boolean())
                return RequestRefusal{id, kBadRequest};
            request.block = BlockChoice{allow_lan->get<bool>()};
        }
    } else if (*kind == RequestKind::Log) {
        if (const auto after = parsed->find("after"); after != parsed->end()) {
            if (!after->is_number_integer())
                return RequestRefusal{id, kBadRequest};
            request.after = after->get<std::int64_t>();
        }
    }
    return request;
}

std::string encode_request(const ServiceRequest& request) {
    json line = {{"id", request.id}, {"request", kind_name(request.kind)}};
    if (request.kind == RequestKind::Start)
        line["config"] = request.config;
    if (request.kind == RequestKind::Start && request.block)
        line["block"] = {{"allowLan", request.block->allow_lan}};
    if (request.kind == RequestKind::Log && request.after)
        line["after"] = *request.after;
    return line_of(line);
}

std::string encode_ok(std::int64_t id, const ConnectionState& state) {
    return line_of({{"id", id}, {"ok", true}, {"state", to_json(state)}});
}

std::string encode_ok_lines(std::int64_t id, const nlohmann::json& lines) {
    return line_of({{"id", id}, {"ok", true}, {"lines", lines}});
}

std::string encode_ok_traffic(std::int64_t id, const TrafficSource& source) {
    return line_of({{"id", id},
                    {"ok", true},
                    {"traffic",
                     {{"port", source.line.port},
                      {"secret", source.line.secret},
                      {"tunnel", source.tunnel_tag}}}});
}

std::string encode_error(std::optional<std::int64_t> id, std::string_view text) {
    // The id key is written even when there is no id, as null, which read_id turns back into
    // nothing at the client.
    return line_of({{"id", id ? json(*id) : json(nullptr)}, {"ok", false}, {"error", text}});
}

std::string encode_state_event(const ConnectionState& state) {
    return line_of({{"event", kConnectionStateEvent}, {"state", to_json(state)}});
}

std::optional<ServiceReply> parse_reply(std::string_view line) {
    const std::optional<json> parsed = parse_line(line);
    if (!parsed)
        return std::nullopt;
    ServiceReply reply;
    // The event key alone decides how the line is read: with it present, "ok" and "id" are not
    // looked at.
    if (const auto event = parsed->find("event"); event != parsed->end()) {
        if (*event != kConnectionStateEvent)
            return std::nullopt;
        reply.is_event = true;
        reply.ok = true;
        // A missing state becomes null here, and from_json refuses anything but an object.
        reply.state = from_json(parsed->value("state", json()));
        if (!reply.state)
            return std::nullopt;
        return reply;
    }
    const auto ok = parsed->find("ok");
    if (ok == parsed->end() || !ok->is_boolean())
        return std::nullopt;
    reply.id = read_id(*parsed);
    reply.ok = ok->get<bool>();
    if (!reply.ok) {
        const auto error = parsed->find("error");
        if (error == parsed->end() || !error->is_string())
            return std::nullopt;
        reply.error = error->get<std::string>();
        return reply;
    }
    // The parts are optional because this function does not know what was asked. The caller has to
    // test for the one its request needs; a part that is present but malformed refuses the whole
    // reply.
    if (const auto state = parsed->find("state"); state != parsed->end()) {
        reply.state = from_json(*state);
        if (!reply.state)
            return std::nullopt;
    }
    if (const auto lines = parsed->find("lines"); lines != parsed->end()) {
        if (!lines->is_array())
            return std::nullopt;
        reply.lines = *lines;
    }
    if (const auto traffic = parsed->find("traffic"); traffic != parsed->end()) {
        reply.traffic = traffic_source_from(*traffic);
        if (!reply.traffic)
            return std::nullopt;
    }
    return reply;
}

void LineReader::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t newline = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, newline);
        if (!discarding_) {
            // The limit counts text without the newline and may be reached exactly. With a limit
            // of 8, "abcde" followed by "fghi\n" makes 9: the buffer is dropped and the line is
            // queued as empty and too long.
            if (buffer_.size() + piece.size() > max_line_) {
                discarding_ = true;
                buffer_.clear();
                buffer_.shrink_to_fit();
            } else {
                buffer_.append(piece);
            }
        }
        if (newline == std::string_view::npos)
            return;
        // The newline ends the discarding too, so the line after an oversized one is read
        // normally. Several lines in one chunk are queued in their order.
        ready_.push_back({discarding_ ? std::string() : std::move(buffer_), discarding_});
        buffer_.clear();
        discarding_ = false;
        bytes.remove_prefix(newline + 1);
    }
}

std::optional<std::string> LineReader::next(bool& too_long) {
    // Lines already handed out stay in ready_ until all are taken and are then cleared together,
    // so taking one only advances an index. too_long keeps its old value when nothing is ready.
    if (ready_head_ == ready_.size()) {
        ready_.clear();
        ready_head_ = 0;
        return std::nullopt;
    }
    Ready& line = ready_[ready_head_++];
    too_long = line.too_long;
    return std::move(line.text);
}

}  // namespace corvane
