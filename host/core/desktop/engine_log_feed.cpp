/*
 * Polls the connection's log on a thread that the first listening() starts, and hands new lines to
 * the sink as JSON. The three flags under mutex_ steer the loop, while last_sent, local to run(),
 * remembers how far the sink has been told.
 */
#include "core/desktop/engine_log_feed.h"

#include <nlohmann/json.hpp>

#include "core/engine/log.h"

namespace corvane {

EngineLogFeed::EngineLogFeed(Connection& connection, Sink sink, std::chrono::milliseconds every)
    : connection_(connection), sink_(std::move(sink)), every_(every) {}

EngineLogFeed::~EngineLogFeed() {
    stop();
}

void EngineLogFeed::listening() {
    std::lock_guard lock(mutex_);
    if (stopping_)
        return;
    from_start_ = true;
    paused_ = false;
    if (!thread_.joinable())
        thread_ = std::thread([this] { run(); });
    wake_.notify_all();
}

void EngineLogFeed::pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
}

void EngineLogFeed::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    // A thread cannot join itself, so a stop() made from within the sink only sets the flag.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void EngineLogFeed::run() {
    std::optional<std::int64_t> last_sent;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (paused_) {
            wake_.wait(lock, [this] { return stopping_ || !paused_; });
            continue;
        }
        if (from_start_) {
            last_sent.reset();
            from_start_ = false;
        }
        // Reading and telling happen unlocked, so listening() and pause() need not wait for them.
        // A flag set meanwhile is not missed: wait_for tests its condition before sleeping.
        lock.unlock();
        const Result<std::vector<EngineLogLine>> lines = connection_.engine_log(last_sent);
        if (lines.ok() && !lines.value().empty()) {
            last_sent = lines.value().back().n;
            const nlohmann::json payload{{"lines", engine_log_json(lines.value())}};
            sink_(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        } else if (lines.ok() && !last_sent) {
            last_sent = 0;  // an empty log: every line from here on is new
        }
        lock.lock();
        wake_.wait_for(lock, every_, [this] { return stopping_ || paused_ || from_start_; });
    }
}

}  // namespace corvane
