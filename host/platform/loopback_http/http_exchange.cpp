#include "platform/loopback_http/http_exchange.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace corvane {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The size check comes first because this form of std::equal reads as many characters of b as
    // a has. The casts matter too: tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

struct Head {
    int status = 0;
    std::optional<std::size_t> content_length;
    bool chunked = false;
    std::size_t body_at = 0;
};

// Gives nothing both when the blank line has not arrived and when the status line is malformed, so
// callers must tell the two apart themselves. For "HTTP/1.1 200 OK" followed directly by the blank
// line, end is 15 and body_at 19.
std::optional<Head> read_head(std::string_view bytes) {
    const std::size_t end = bytes.find(kHeaderEnd);
    if (end == std::string_view::npos)
        return std::nullopt;
    Head head;
    head.body_at = end + kHeaderEnd.size();
    std::string_view lines = bytes.substr(0, end);
    // find gives npos when no line break is left, as on the last line, whose break belongs to the
    // blank line cut off above. Taking the minimum turns that into the end of the text; the
    // remove_prefix calls are bounded for the same reason.
    const std::size_t first_end = std::min(lines.find("\r\n"), lines.size());
    const std::string_view status_line = lines.substr(0, first_end);
    // "HTTP/1.1 200 OK"
    if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12 || status_line[8] != ' ')
        return std::nullopt;
    const std::string_view code = status_line.substr(9, 3);
    if (std::from_chars(code.data(), code.data() + code.size(), head.status).ec != std::errc())
        return std::nullopt;
    lines.remove_prefix(std::min(first_end + 2, lines.size()));
    while (!lines.empty()) {
        const std::size_t line_end = std::min(lines.find("\r\n"), lines.size());
        const std::string_view line = lines.substr(0, line_end);
        lines.remove_prefix(std::min(line_end + 2, lines.size()));
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = trimmed(line.substr(0, colon));
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equals_ignoring_case(name, "Content-Length")) {
            // A length that does not parse leaves content_length empty, and the reply is then
            // handled as one without a length.
            std::size_t length = 0;
            if (std::from_chars(value.data(), value.data() + value.size(), length).ec ==
                std::errc())
                head.content_length = length;
        } else if (equals_ignoring_case(name, "Transfer-Encoding")) {
            head.chunked = value.find("chunked") != std::string_view::npos;
        }
    }
    return head;
}

// The body of a chunked reply; nothing while it is incomplete or malformed.
std::optional<std::string> unchunk(std::string_view bytes) {
    std::string body;
    for (;;) {
        const std::size_t size_end = bytes.find("\r\n");
        if (size_end == std::string_view::npos)
            return std::nullopt;
        std::size_t size = 0;
        const std::string_view size_text = bytes.substr(0, size_end);
        // Parsing stops at the first character that is not a hex digit, so an extension after ';'
        // is ignored: "1a;x" gives 26.
        const auto parsed =
            std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        if (parsed.ec != std::errc())
            return std::nullopt;
        bytes.remove_prefix(size_end + 2);
        // The zero chunk ends the body at once; trailer lines or the final blank line after it are
        // neither awaited nor checked.
        if (size == 0)
            return body;
        // The line break after the data must be there as well: "5\r\nhello" is still incomplete,
        // and two more bytes finish that chunk.
        if (bytes.size() < size + 2)
            return std::nullopt;
        body.append(bytes.substr(0, size));
        bytes.remove_prefix(size + 2);
    }
}

}  // namespace

std::string http_get_request(std::uint16_t port, std::string_view target,
                             const HttpHeaders& headers) {
    std::string request = "GET ";
    request.append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:").append(std::to_string(port));
    // Asking the server to close marks the end of a reply that has neither a length nor chunks.
    request.append("\r\nConnection: close\r\n");
    for (const auto& [name, value] : headers)
        request.append(name).append(": ").append(value).append("\r\n");
    request.append("\r\n");
    return request;
}

bool http_reply_complete(std::string_view bytes) {
    const std::optional<Head> head = read_head(bytes);
    if (!head)
        return false;
    const std::string_view body = bytes.substr(head->body_at);
    // Chunked framing takes precedence over Content-Length, here and in parse_http_reply, so both
    // agree on where a reply ends.
    if (head->chunked)
        return unchunk(body).has_value();
    if (head->content_length)
        return body.size() >= *head->content_length;
    // With neither framing only the closed connection ends the reply, so a caller waiting for true
    // must also stop at the end of input.
    return false;
}

Result<HttpReply> parse_http_reply(std::string_view bytes) {
    const std::optional<Head> head = read_head(bytes);
    if (!head)
        return fail("not an HTTP reply");
    const std::string_view body = bytes.substr(head->body_at);
    if (head->chunked) {
        std::optional<std::string> whole = unchunk(body);
        if (!whole)
            return fail("the reply ended early");
        return HttpReply{head->status, std::move(*whole)};
    }
    if (head->content_length) {
        if (body.size() < *head->content_length)
            return fail("the reply ended early");
        return HttpReply{head->status, std::string(body.substr(0, *head->content_length))};
    }
    // Without a declared length, whatever arrived is the body, and a reply cut short cannot be
    // told from a whole one.
    return HttpReply{head->status, std::string(body)};
}

Result<void> HttpBodyStream::feed(std::string_view bytes, std::string& body) {
    if (!head_done_) {
        pending_.append(bytes);
        const std::optional<Head> head = read_head(pending_);
        if (!head) {
            // This separates "not yet" from "never": eight bytes are enough to see a wrong
            // protocol prefix, and the size limit stops a head that does not end.
            if (pending_.size() > kMaxHttpReplyBytes ||
                (pending_.size() >= 8 && pending_.rfind("HTTP/1.", 0) != 0))
                return fail("not an HTTP reply");
            return {};
        }
        head_done_ = true;
        status_ = head->status;
        chunked_ = head->chunked;
        bytes = {};
        // Body bytes that came along with the head stay in pending_ and are handled below in the
        // same call.
        pending_.erase(0, head->body_at);
    } else {
        pending_.append(bytes);
    }
    // Unchunked bytes are passed straight on; Content-Length is not applied here and ended_ is
    // left alone.
    if (!chunked_) {
        body.append(pending_);
        pending_.clear();
        return {};
    }
    std::string_view rest = pending_;
    // Each turn does one of three things: copy chunk data, skip the break after it, or read the
    // next size line. Fed "5\r\nhel", it appends "hel" and leaves chunk_left_ at 2; fed
    // "lo\r\n0\r\n" next, it appends "lo", skips the break and sets ended_.
    while (!rest.empty() && !ended_) {
        if (chunk_left_ > 0) {
            const std::size_t take = std::min(chunk_left_, rest.size());
            body.append(rest.substr(0, take));
            rest.remove_prefix(take);
            chunk_left_ -= take;
            continue;
        }
        if (chunk_tail_) {
            if (rest.size() < 2)
                break;
            rest.remove_prefix(2);
            chunk_tail_ = false;
            continue;
        }
        const std::size_t size_end = rest.find("\r\n");
        if (size_end == std::string_view::npos) {
            // A size line may be split between two feeds, so a missing break normally means
            // waiting; beyond 64 bytes it is taken as malformed.
            if (rest.size() > 64)
                return fail("the reply is not chunked properly");
            break;
        }
        std::size_t size = 0;
        const std::string_view size_text = rest.substr(0, size_end);
        const std::size_t digits = std::min(size_text.find(';'), size_text.size());
        if (std::from_chars(size_text.data(), size_text.data() + digits, size, 16).ec !=
            std::errc())
            return fail("the reply is not chunked properly");
        rest.remove_prefix(size_end + 2);
        if (size == 0) {
            ended_ = true;
            break;
        }
        chunk_left_ = size;
        chunk_tail_ = true;
    }
    // rest is a view into pending_, so pending_ must stay unchanged during the loop, and the
    // remainder is copied out before it is replaced.
    pending_ = std::string(rest);
    return {};
}

}  // namespace corvane
