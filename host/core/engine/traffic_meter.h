#pragma once
// Reads what goes through the tunnel off the engine's control line: one /traffic stream, opened
// again with a growing pause when it drops, and /connections every few seconds for the totals.
// It reads only while told a source, so a hidden window or a tray-only run costs nothing.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/engine/control_line.h"
#include "core/engine/traffic.h"
#include "platform/platform.h"

namespace corvane {

struct TrafficTiming {
    std::chrono::milliseconds totals_every{3000};
    // The pause before the stream is opened again: doubled at each failure in a row, up to the
    // longest, and back to the first once a stream has carried a figure.
    std::chrono::milliseconds first_retry{500};
    std::chrono::milliseconds longest_retry{8000};
    // A stream silent this long is given up (the engine sends a line a second).
    std::chrono::milliseconds idle_limit{5000};
    std::chrono::milliseconds request_limit{2000};
};

class TrafficMeter final {
  public:
    // Told every new set of figures, on the meter's own thread.
    using Sink = std::function<void(const TrafficFigures&)>;

    TrafficMeter(LoopbackHttp& http, Sink sink, TrafficTiming timing = {});
    ~TrafficMeter();
    TrafficMeter(const TrafficMeter&) = delete;
    TrafficMeter& operator=(const TrafficMeter&) = delete;

    // Reads from `source` from now on, starting afresh when it differs from the last one;
    // nothing ends the reading (and waits for its thread).
    void watch(std::optional<TrafficSource> source);
    bool reading() const;
    // How many times the stream has been opened since the meter was made.
    int streams_opened() const;

  private:
    void run(TrafficSource source);
    void stop();
    // Waits `pause` unless told to stop; false when told.
    bool pause(std::chrono::milliseconds pause);

    LoopbackHttp& http_;
    Sink sink_;
    TrafficTiming timing_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<TrafficSource> source_;
    bool stopping_ = false;
    int streams_opened_ = 0;
    std::thread thread_;
};

}  // namespace corvane
