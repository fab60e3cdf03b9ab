#pragma once
// The engine-log event: once the page listens for it, the engine's lines are sent to it as they
// come, read off the window's thread (through the engine service each read is a request that
// may wait). Looking is cheap while nothing is new (the log's size alone is read).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/connection/connection.h"

namespace corvane {

inline constexpr std::chrono::milliseconds kEngineLogLookEvery{250};

class EngineLogFeed final {
  public:
    // Told the event's payload ({"lines":[...]}) on the feed's own thread.
    using Sink = std::function<void(std::string payload_json)>;

    EngineLogFeed(Connection& connection, Sink sink,
                  std::chrono::milliseconds every = kEngineLogLookEvery);
    ~EngineLogFeed();
    EngineLogFeed(const EngineLogFeed&) = delete;
    EngineLogFeed& operator=(const EngineLogFeed&) = delete;

    // The page (again) listens: the next look sends the lines the log holds now, then only new
    // ones. The page merges lines by their number, so the lines it also read itself are not
    // doubled, and none written between its listening and its read is lost.
    void listening();
    // Reads nothing until the page listens again (it went, or the run is ending); returns at
    // once, so a read under way may still be told.
    void pause();
    // Reads nothing more and returns once the feed's thread has ended: for after the
    // connection has stopped answering, so no read is left to wait for.
    void stop();

  private:
    void run();

    Connection& connection_;
    Sink sink_;
    std::chrono::milliseconds every_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool paused_ = false;
    bool from_start_ = true;
    std::thread thread_;
};

}  // namespace corvane
