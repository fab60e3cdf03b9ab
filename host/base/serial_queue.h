#pragma once
// One background thread that runs jobs one at a time, in the order they were posted: work that
// may block for long (a keyring asking the user) stays off the window's thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane {

class SerialQueue {
  public:
    SerialQueue();
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> job);
    // True while a job runs or waits: something may be waiting on the user (a keyring prompt).
    bool busy();
    // Lets the running job finish and drops the ones not begun.
    void shutdown();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool closing_ = false;
    bool running_ = false;
    std::thread thread_;
};

}  // namespace corvane
