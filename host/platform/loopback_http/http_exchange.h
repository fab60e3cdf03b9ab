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

// A streamed reply read as it comes: the head once whole, then the body's bytes (chunked or
// not) handed out as they arrive. The head and any one chunk's size line stay bounded.
class HttpBodyStream final {
  public:
    // Takes the next bytes; the body bytes they complete are appended to `body`. Fails when the
    // head is not HTTP, grows past kMaxHttpReplyBytes, or a chunk's size is not one.
    Result<void> feed(std::string_view bytes, std::string& body);
    // The status, once the head is whole.
    int status() const { return status_; }
    // The chunked body has ended (its last, empty chunk came).
    bool ended() const { return ended_; }

  private:
    std::string pending_;
    bool head_done_ = false;
    bool chunked_ = false;
    bool ended_ = false;
    int status_ = 0;
    // Bytes left of the chunk being read, and whether its line end is still to come.
    std::size_t chunk_left_ = 0;
    bool chunk_tail_ = false;
};

}  // namespace corvane
