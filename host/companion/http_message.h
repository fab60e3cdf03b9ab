#pragma once
// Just enough HTTP/1.1 for the companion: one request per connection, a body only with
// Content-Length, every answer closes the connection.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::companion {

struct HttpRequest {
    std::string method;
    std::string path;                            // the target without its query
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string query;  // what follows the "?" of the target, as sent

    // The header's value, or an empty text when it is absent.
    std::string header(std::string_view lower_case_name) const;
};

struct HttpResponse {
    int status = 200;
    std::map<std::string, std::string> headers;
    std::string body;
};

inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// Reads the request line and headers (the text before the blank line). A failure's text says
// why the request is refused (answered with 400).
Result<HttpRequest> parse_head(std::string_view head);

// How many body bytes follow the head; refuses chunked and oversized bodies.
Result<std::size_t> body_length(const HttpRequest& request);

std::string serialize(const HttpResponse& response);

// Collects one request from its bytes as they arrive, in pieces of any size.
class RequestReader {
  public:
    enum class State { need_more, done, refused };

    // Takes the next bytes; once done or refused, further bytes are ignored.
    State feed(std::string_view bytes);
    State state() const { return state_; }
    // When done: the request, its body included.
    HttpRequest& request() { return request_; }
    // When refused: why (answered with 400).
    const std::string& refusal() const { return refusal_; }

  private:
    State refuse(std::string reason);

    State state_ = State::need_more;
    std::string data_;
    std::size_t body_start_ = 0;  // 0 until the head is read
    std::size_t body_size_ = 0;
    HttpRequest request_;
    std::string refusal_;
};

}  // namespace corvane::companion
