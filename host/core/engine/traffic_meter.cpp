/*
 * Runs a background thread that turns the engine's replies into figures for the sink. A call to
 * watch with a new source ends the old thread through stop and starts another; run then keeps the
 * speed stream open and asks for the totals between its chunks and after a retry pause. The mutex
 * guards the source, the stop flag, the stream count and the thread handle, while the figures
 * belong to the thread alone.
 */
#include "core/engine/traffic_meter.h"

#include <algorithm>

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// A line longer than this is no figure; its bytes are dropped.
constexpr std::size_t kLongestLine = 4096;

}  // namespace

TrafficMeter::TrafficMeter(LoopbackHttp& http, Sink sink, TrafficTiming timing)
    : http_(http), sink_(std::move(sink)), timing_(timing) {}

TrafficMeter::~TrafficMeter() {
    stop();
}

void TrafficMeter::watch(std::optional<TrafficSource> source) {
    {
        std::lock_guard lock(mutex_);
        // The same source again leaves the thread running, so the totals gathered from closed
        // connections are not lost.
        if (source_ == source)
            return;
    }
    stop();
    if (!source)
        return;
    std::lock_guard lock(mutex_);
    source_ = source;
    stopping_ = false;
    // The thread gets its own copy of the source and needs no lock to read it. The stop flag has
    // to be cleared first, or run would end at once.
    thread_ = std::thread([this, source = *source] { run(source); });
}

bool TrafficMeter::reading() const {
    std::lock_guard lock(mutex_);
    return source_.has_value();
}

int TrafficMeter::streams_opened() const {
    std::lock_guard lock(mutex_);
    return streams_opened_;
}

void TrafficMeter::stop() {
    std::thread ending;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        source_.reset();
        // The handle is taken out under the lock but joined after it is released, since run locks
        // the same mutex to look at the flag. The sink must not lead here: the thread would be
        // joining itself.
        ending = std::move(thread_);
    }
    wake_.notify_all();
    if (ending.joinable())
        ending.join();
}

bool TrafficMeter::pause(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    // The flag is tested before and after waiting, so a stop set earlier is not missed and a
    // spurious wake-up does not cut the pause short.
    return !wake_.wait_for(lock, pause, [this] { return stopping_; });
}

void TrafficMeter::run(TrafficSource source) {
    const HttpHeaders auth{{"Authorization", "Bearer " + source.line.secret}};
    TunnelTotals totals(source.tunnel_tag, source.count_all);
    TrafficFigures figures;
    Clock::time_point totals_due = Clock::now();
    const auto stopping = [this] {
        std::lock_guard lock(mutex_);
        return stopping_;
    };
    // Asks for the totals when they are due; true when the figures changed.
    const auto read_totals = [&] {
        if (Clock::now() < totals_due)
            return false;
        // Moved on before the request, so a failed one also waits the full interval before the
        // next try.
        totals_due = Clock::now() + timing_.totals_every;
        const Result<HttpReply> reply =
            http_.get(source.line.port, "/connections", auth, timing_.request_limit);
        if (!reply.ok() || reply.value().status != 200)
            return false;
        if (!totals.take(nlohmann::json::parse(reply.value().body, nullptr, false)))
            return false;
        const bool changed = figures.sent != totals.sent() || figures.received != totals.received();
        figures.sent = totals.sent();
        figures.received = totals.received();
        return changed;
    };

    std::chrono::milliseconds retry = timing_.first_retry;
    while (!stopping()) {
        {
            std::lock_guard lock(mutex_);
            ++streams_opened_;
        }
        // Fresh for each stream, so half a line from a dropped one is not joined to the next.
        std::string line;
        bool carried = false;
        const Result<void> ended = http_.stream(
            source.line.port, "/traffic", auth, timing_.idle_limit, [&](std::string_view bytes) {
                bool changed = false;
                for (const char c : bytes) {
                    if (c != '\n') {
                        if (line.size() <= kLongestLine)
                            line += c;
                        continue;
                    }
                    if (const std::optional<Speed> speed = parse_speed_line(line)) {
                        figures.up = speed->up;
                        figures.down = speed->down;
                        carried = changed = true;
                    }
                    line.clear();
                }
                if (read_totals())
                    changed = true;
                // One call per chunk: if several lines arrive together, the sink is told the last
                // speed.
                if (changed)
                    sink_(figures);
                return !stopping();
            });
        if (ended.ok() || stopping())
            break;
        // The speed is not known while the stream is down.
        if (figures.up != 0 || figures.down != 0) {
            figures.up = figures.down = 0;
            sink_(figures);
        }
        // By default, failures in a row wait 500, 1000, 2000, 4000 and then 8000 ms; a stream that
        // carried a speed brings the next wait back to 500.
        retry = carried ? timing_.first_retry : retry;
        if (!pause(retry))
            break;
        retry = std::min(retry * 2, timing_.longest_retry);
        if (read_totals())
            sink_(figures);
    }
}

}  // namespace corvane
