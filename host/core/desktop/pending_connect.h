#pragma once
// A connect the host asked the page for (the tray's "Подключить", a login start's), or one the
// page began itself, is under way in the page before the host hears of it: the page fetches the
// configuration first. Until the connection moves (or the page says its connect is over), the
// page raises an alert, or too long has passed, the run is busy and must not be handed over to
// tray-only, which would lose it.

#include <chrono>
#include <optional>

namespace corvane {

class PendingConnect {
  public:
    using Clock = std::chrono::steady_clock;
    // Past this a request the page never acted on (a page that failed to load) is given up.
    static constexpr std::chrono::minutes kLimit{3};

    void asked(Clock::time_point now) { asked_at_ = now; }
    // The connection left "disconnected", or the page raised an alert: the request was acted on.
    void settled() { asked_at_.reset(); }
    bool pending(Clock::time_point now) const { return asked_at_ && now - *asked_at_ < kLimit; }

  private:
    std::optional<Clock::time_point> asked_at_;
};

}  // namespace corvane
