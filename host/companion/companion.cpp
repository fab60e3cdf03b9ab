// Who may ask, then what is asked: the origin and content checks come before any engine call.

#include "companion/companion.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include "core/engine/log.h"

#include <nlohmann/json.hpp>

namespace corvane::companion {
namespace {

// The match is exact, scheme and port included. A request without an Origin header yields an empty
// text, which matches no entry and is refused too.
bool allowed_origin(const std::string& origin) {
    return std::find(kAllowedOrigins.begin(), kAllowedOrigins.end(), origin) !=
           kAllowedOrigins.end();
}

// The media type without parameters ("application/json; charset=utf-8" is JSON), any case.
bool is_json(const std::string& content_type) {
    // Without a semicolon, find() gives npos and substr() keeps the whole text.
    std::string type = content_type.substr(0, content_type.find(';'));
    // Removes the blank that may stand before the semicolon: "Application/JSON ; charset=utf-8" is
    // cut to "Application/JSON " and ends as "application/json".
    type.erase(std::remove_if(type.begin(), type.end(),
                              [](unsigned char c) { return std::isspace(c) != 0; }),
               type.end());
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return type == "application/json";
}

HttpResponse json_response(int status, const nlohmann::json& body) {
    HttpResponse response;
    response.status = status;
    response.headers["Content-Type"] = "application/json";
    response.body = body.dump();
    return response;
}

HttpResponse message_response(int status, std::string_view text) {
    return json_response(status, {{"message", std::string(text)}});
}

// Content-Type has to be listed because a browser asks permission before sending application/json
// to another origin. The allowed origin itself is added by handle(), and the browser may reuse
// this answer for up to 600 seconds.
HttpResponse preflight() {
    HttpResponse response;
    response.status = 204;
    response.headers["Access-Control-Allow-Methods"] = "GET, POST";
    response.headers["Access-Control-Allow-Headers"] = "Content-Type";
    response.headers["Access-Control-Max-Age"] = "600";
    return response;
}

// The companion answers one request at a time: it waits for the connection's worker.
Result<std::string> connect(Connection& connection, const std::string& config) {
    // The callback holds a reference to this local promise, so the function must not return while
    // an accepted start is unanswered; get() below blocks until then.
    std::promise<Result<std::string>> answered;
    const Result<void> queued = connection.request_start(
        config, [&answered](const Result<std::string>& result) { answered.set_value(result); });
    // A start refused at once is reported from here, without waiting on a callback that may never
    // come.
    if (!queued.ok())
        return fail(queued.error());
    return answered.get_future().get();
}

Result<std::string> disconnect(Connection& connection) {
    std::promise<Result<std::string>> answered;
    // A stop has no immediate result: even a refusal has to arrive through the callback, and
    // exactly once, since get() waits for it and a second set_value() would throw.
    connection.request_stop(
        [&answered](const Result<std::string>& result) { answered.set_value(result); });
    return answered.get_future().get();
}

// "after=N" in the query: only lines numbered above N. Nothing when it is absent; a value that
// is no whole number is refused.
Result<std::optional<std::int64_t>> after_of(const std::string& query) {
    // Walks the pairs between "&" signs; the first "after=" decides. For "x=1&after=42" the first
    // pair ends at 3, pos becomes 4, and the second pair gives 42.
    std::size_t pos = 0;
    while (pos <= query.size()) {
        // The last pair has no "&" after it, so npos is brought down to the text's size; pos then
        // becomes size + 1 and ends the loop.
        const std::size_t end = std::min(query.find('&', pos), query.size());
        const std::string_view pair = std::string_view(query).substr(pos, end - pos);
        if (pair.rfind("after=", 0) == 0) {
            const std::string_view digits = pair.substr(6);
            std::int64_t after = 0;
            const auto parsed =
                std::from_chars(digits.data(), digits.data() + digits.size(), after);
            // from_chars stops at the first character it can't use, so "12x" parses as 12 and is
            // caught only by the end pointer. A number too large for 64 bits sets ec; a leading
            // minus is accepted, a plus is not.
            if (digits.empty() || parsed.ec != std::errc() ||
                parsed.ptr != digits.data() + digits.size())
                return fail("after must be a whole number");
            return std::optional<std::int64_t>(after);
        }
        pos = end + 1;
    }
    return std::optional<std::int64_t>();
}

HttpResponse log_response(Connection& connection, const HttpRequest& request) {
    // A malformed "after" is the caller's mistake and gives 400 before the connection is asked; a
    // log that can't be read gives 500.
    const Result<std::optional<std::int64_t>> after = after_of(request.query);
    if (!after.ok())
        return message_response(400, after.error());
    const Result<std::vector<EngineLogLine>> lines = connection.engine_log(after.value());
    if (!lines.ok())
        return message_response(500, lines.error());
    return json_response(200, {{"lines", engine_log_json(lines.value())}});
}

HttpResponse route(Connection& connection, const HttpRequest& request) {
    // Paths are checked before methods, so even a preflight for an unknown path gets 404.
    const bool known_path = request.path == "/connect" || request.path == "/disconnect" ||
                            request.path == "/status" || request.path == "/state" ||
                            request.path == "/log";
    if (!known_path) {
        return message_response(404, "no such path");
    }
    if (request.method == "OPTIONS") {
        return preflight();
    }
    if (request.path == "/status" || request.path == "/state" || request.path == "/log") {
        if (request.method != "GET") {
            return message_response(405, "use GET");
        }
        if (request.path == "/log")
            return log_response(connection, request);
        const ConnectionState state = connection.state();
        if (request.path == "/state")
            return json_response(200, to_json(state));
        // Any phase other than Connected reads as false here; /state gives the full object.
        return json_response(200, {{"connected", state.phase == ConnectionPhase::Connected}});
    }
    if (request.method != "POST") {
        return message_response(405, "use POST");
    }
    if (request.path == "/connect") {
        // Checked before the engine is asked: a body sent as text/plain, which needs no preflight,
        // ends here with 415.
        if (!is_json(request.header("content-type"))) {
            return message_response(415, "the configuration must be sent as application/json");
        }
        const auto started = connect(connection, request.body);
        return started ? message_response(200, started.value())
                       : message_response(500, started.error());
    }
    const auto stopped = disconnect(connection);
    return stopped ? message_response(200, stopped.value())
                   : message_response(500, stopped.error());
}

}  // namespace

HttpResponse Companion::handle(const HttpRequest& request) {
    const std::string origin = request.header("origin");
    if (!allowed_origin(origin)) {
        // No CORS headers either: the refusal stays unreadable to the page that asked.
        return message_response(403, "only the development server's page may use the companion");
    }
    HttpResponse response;
    // The lock is held until the engine has answered, so a second POST waits for the first to
    // finish. Reads and preflights skip it and are answered meanwhile.
    if (request.method == "POST") {
        std::lock_guard lock(control_);
        response = route(connection_, request);
    } else {
        response = route(connection_, request);
    }
    // Set on error answers as well, so the page can read their message. The header can name only
    // one origin, so the caller's own is echoed, and Vary tells caches that the answer depends on
    // it.
    response.headers["Access-Control-Allow-Origin"] = origin;
    response.headers["Vary"] = "Origin";
    return response;
}

}  // namespace corvane::companion
