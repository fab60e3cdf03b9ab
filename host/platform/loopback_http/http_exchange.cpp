#include "platform/loopback_http/http_exchange.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace corvane {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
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

std::optional<Head> read_head(std::string_view bytes) {
    const std::size_t end = bytes.find(kHeaderEnd);
    if (end == std::string_view::npos)
        return std::nullopt;
    Head head;
    head.body_at = end + kHeaderEnd.size();
    std::string_view lines = bytes.substr(0, end);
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
        const auto parsed =
            std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        if (parsed.ec != std::errc())
            return std::nullopt;
        bytes.remove_prefix(size_end + 2);
        if (size == 0)
            return body;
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
    if (head->chunked)
        return unchunk(body).has_value();
    if (head->content_length)
        return body.size() >= *head->content_length;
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
    return HttpReply{head->status, std::string(body)};
}

}  // namespace corvane
