#pragma once
// The OS-neutral half of the loopback HTTP client: the request's bytes, and the reply read back
// from whatever the server sent before it closed the connection.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace corvane {

// More than a control-line reply ever needs; a peer sending more is cut off.
inline constexpr std::size_t kMaxHttpReplyBytes = 1024 * 1024;

// "Connection: close" asks the server to end the exchange, so the reply is all it sent.
std::string http_get_request(std::uint16_t port, std::string_view target,
                             const HttpHeaders& headers);

// The status and the body (with Content-Length, chunked, or up to the close).
Result<HttpReply> parse_http_reply(std::string_view bytes);

// Whether `bytes` already hold the whole reply, so reading may stop before the server closes.
bool http_reply_complete(std::string_view bytes);

}  // namespace corvane
