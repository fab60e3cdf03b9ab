// The companion's request reader: however the bytes are split, the outcome is the same; a request
// it accepts is what the head says (an origin-form path without its query, lower-case header
// names, exactly Content-Length body bytes), and nothing beyond the size limits gets through.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "companion/http_message.h"

namespace {

using corvane::companion::RequestReader;

void require(bool holds) {
    if (!holds)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte chooses how the rest is cut into pieces.
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    RequestReader whole;
    whole.feed(bytes);
    RequestReader pieces;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        pieces.feed(bytes.substr(at, piece));
    }
    require(whole.state() == pieces.state());

    if (whole.state() == RequestReader::State::refused) {
        require(whole.refusal() == pieces.refusal() && !whole.refusal().empty());
        return 0;
    }
    const std::size_t head_end = bytes.find("\r\n\r\n");
    if (whole.state() == RequestReader::State::need_more) {
        // Either the head is not complete yet or the body is still short.
        require(head_end == std::string_view::npos ||
                bytes.size() - head_end - 4 <
                    std::stoul(whole.request().header("content-length").empty()
                                   ? "1"
                                   : whole.request().header("content-length")));
        return 0;
    }

    const corvane::companion::HttpRequest& a = whole.request();
    const corvane::companion::HttpRequest& b = pieces.request();
    require(a.method == b.method && a.path == b.path && a.headers == b.headers && a.body == b.body);
    require(head_end != std::string_view::npos && head_end <= corvane::companion::kMaxHeadBytes);
    require(!a.path.empty() && a.path[0] == '/' && a.path.find('?') == std::string::npos);
    require(a.method.find(' ') == std::string::npos);
    for (const auto& [name, value] : a.headers) {
        for (const char c : name) require(!(c >= 'A' && c <= 'Z'));
    }
    require(a.header("transfer-encoding").empty());
    require(a.body.size() <= corvane::companion::kMaxBodyBytes);
    require(a.body == std::string(bytes.substr(head_end + 4, a.body.size())));
    const std::string length = a.header("content-length");
    require(length.empty() ? a.body.empty() : std::stoull(length) == a.body.size());

    // Parsed again, the head gives the same request.
    const auto again = corvane::companion::parse_head(bytes.substr(0, head_end));
    require(again.ok() && again.value().path == a.path && again.value().headers == a.headers);
    return 0;
}
