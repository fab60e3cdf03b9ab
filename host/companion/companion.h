#pragma once
// The development companion: lets the page, run from the development server in an ordinary
// browser, start and stop the engine the way the desktop program's commands do.
//
// It starts an engine with administrator rights from a configuration it is handed, so it answers
// only the development server's page: a request must carry that page's Origin, and a connect must
// be JSON, which a browser sends cross-origin only after a preflight that this companion answers
// for that origin alone. Any other web page is refused before anything runs.

#include <array>
#include <mutex>
#include <string_view>

#include "companion/http_message.h"
#include "core/connection/connection.h"

namespace corvane::companion {

inline constexpr int kDefaultPort = 17421;
inline constexpr std::array<std::string_view, 2> kAllowedOrigins = {
    "http://localhost:1420",
    "http://127.0.0.1:1420",
};

class Companion {
  public:
    explicit Companion(Connection& connection) : connection_(connection) {}

    // POST /connect (body: the configuration text), POST /disconnect, GET /status, GET /state
    // (the connection state object the desktop program's page is shown), and the preflights for
    // them.
    HttpResponse handle(const HttpRequest& request);

  private:
    Connection& connection_;
    // The engine is driven one request at a time, as the desktop program runs its commands; the
    // state is read from the connection's last state without waiting behind them.
    std::mutex control_;
};

}  // namespace corvane::companion
