// A strict reading of requests: anything unusual is refused rather than guessed at, since the
// companion starts an engine with administrator rights.

#include "http_message.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace corvane::companion {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 0x7F can be.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Strips spaces and tabs only. The result is a view into `text`, not a copy.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 415:
            return "Unsupported Media Type";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        // Keeps the status line complete for a code not listed above.
        default:
            return "Status";
    }
}

}  // namespace

std::string HttpRequest::header(std::string_view lower_case_name) const {
    // The lookup is exact and parse_head stores names in lower case, so asking for "Origin" finds
    // nothing.
    const auto found = headers.find(std::string(lower_case_name));
    return found == headers.end() ? std::string() : found->second;
}

Result<HttpRequest> parse_head(std::string_view head) {
    HttpRequest request;
    // Without a line break this is npos: the whole head is then the request line and there are no
    // headers.
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    const auto last_space = request_line.rfind(' ');
    // "GET /status HTTP/1.1" has its spaces at 3 and 11, with the target between them. With a
    // single space both searches find the same one, and the line is refused.
    if (first_space == std::string_view::npos || first_space == last_space ||
        !request_line.substr(last_space + 1).starts_with("HTTP/1.")) {
        return fail("malformed request line");
    }
    request.method = std::string(request_line.substr(0, first_space));
    const std::string_view target =
        request_line.substr(first_space + 1, last_space - first_space - 1);
    // Refuses "*" and absolute targets, so a path always begins with a slash.
    if (!target.starts_with('/')) {
        return fail("only origin-form targets are served");
    }
    // "/status?x=1" is stored as "/status", which lets routing compare whole paths.
    request.path = std::string(target.substr(0, target.find('?')));

    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        // Moves past the line before it is examined, so the `continue` below cannot loop on the
        // same line.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        if (line.empty()) {
            continue;
        }
        // The first colon splits the line, so a value may hold more: "a: b:c" gives "a" and "b:c".
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return fail("malformed header");
        }
        const std::string name = lower(line.substr(0, colon));
        // A repeated header could carry two different origins; take neither.
        if (!request.headers.emplace(name, std::string(trim(line.substr(colon + 1)))).second) {
            return fail("repeated header " + name);
        }
    }
    return request;
}

Result<std::size_t> body_length(const HttpRequest& request) {
    // Checked before Content-Length, so a request that carries both is refused rather than
    // measured by one of them.
    if (!request.header("transfer-encoding").empty()) {
        return fail("chunked bodies are not accepted");
    }
    const std::string length = request.header("content-length");
    if (length.empty()) {
        return std::size_t{0};
    }
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), value);
    // from_chars accepts no sign or leading space here and reports overflow as an error. The end
    // check refuses leftovers: "12x" parses as 12 but stops before the x.
    if (error != std::errc() || end != length.data() + length.size()) {
        return fail("malformed Content-Length");
    }
    // Besides limiting memory, the cap keeps the sum of body start and size in feed far from
    // overflow.
    if (value > kMaxBodyBytes) {
        return fail("body larger than " + std::to_string(kMaxBodyBytes) + " bytes");
    }
    return value;
}

// Computes Content-Length from the body and adds Connection itself, so `response.headers` should
// hold neither. Names and values are written as they are and must contain no line breaks.
std::string serialize(const HttpResponse& response) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      reason_phrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
    }
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += response.body;
    return out;
}

// Drops the buffered bytes and returns the new state, so feed can refuse and return in one step.
RequestReader::State RequestReader::refuse(std::string reason) {
    refusal_ = std::move(reason);
    data_.clear();
    return state_ = State::refused;
}

RequestReader::State RequestReader::feed(std::string_view bytes) {
    if (state_ != State::need_more) {
        return state_;
    }
    data_.append(bytes);
    // Zero can stand for an unread head because a real body start is at least 4, the length of the
    // blank-line marker.
    if (body_start_ == 0) {
        const std::size_t head_end = data_.find("\r\n\r\n");
        // The head may end no later than kMaxHeadBytes in, however the bytes were split.
        if (head_end == std::string::npos) {
            // A head of exactly kMaxHeadBytes has its marker complete at kMaxHeadBytes + 4 bytes.
            // With that many buffered and no marker found, the head must be longer.
            if (data_.size() >= kMaxHeadBytes + 4) {
                return refuse("request head too large");
            }
            return state_;
        }
        // Needed as well as the test above: one large piece can bring an overlong head together
        // with its marker.
        if (head_end > kMaxHeadBytes) {
            return refuse("request head too large");
        }
        Result<HttpRequest> parsed = parse_head(std::string_view(data_).substr(0, head_end));
        if (!parsed.ok()) {
            return refuse(parsed.error());
        }
        request_ = std::move(parsed).value();
        const Result<std::size_t> length = body_length(request_);
        if (!length.ok()) {
            return refuse(length.error());
        }
        // Set only once the head and its length are accepted; later pieces then go straight to the
        // body. A head of 100 bytes with Content-Length 5 puts the body at 104 and finishes at 109
        // bytes.
        body_start_ = head_end + 4;
        body_size_ = length.value();
    }
    if (data_.size() < body_start_ + body_size_) {
        return state_;
    }
    // Takes exactly the announced bytes. Anything after them is dropped with the buffer, as a
    // reader serves one request.
    request_.body = data_.substr(body_start_, body_size_);
    data_.clear();
    return state_ = State::done;
}

}  // namespace corvane::companion
