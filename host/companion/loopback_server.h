#pragma once
// The companion's listener: 127.0.0.1 only, by construction (no option widens it), one request
// per connection. Clients are read side by side, each within a deadline for its whole request,
// so a slow one holds up nobody; the handler runs for each request on its client's thread, so
// it keeps to itself whatever must go one at a time.

#include <atomic>
#include <functional>

#include "base/result.h"
#include "companion/http_message.h"

namespace corvane::companion {

using Handler = std::function<HttpResponse(const HttpRequest&)>;

// Serves until `stop` becomes true (checked whenever a wait is interrupted by a signal).
// Fails with the system's text when the port cannot be had.
Result<void> serve_loopback(int port, const Handler& handler, const std::atomic<bool>& stop);

}  // namespace corvane::companion
