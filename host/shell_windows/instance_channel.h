#pragma once
// One program per user on Windows: the platform's instance lock (a named mutex in the session)
// decides who runs; a later launch asks the running one for its window through a named pipe
// that only this user may open, whose name the holder publishes beside the lock.

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/result.h"

namespace corvane {

class InstanceChannel final {
  public:
    InstanceChannel(std::filesystem::path folder, std::string name);
    ~InstanceChannel();
    InstanceChannel(const InstanceChannel&) = delete;
    InstanceChannel& operator=(const InstanceChannel&) = delete;

    // True when this process is the instance; false when another runs and, if `activate`, took
    // the request for its window, so this one should end. Fails with a text when another holds
    // the lock but never answers.
    Result<bool> claim(bool activate);
    // Answers later launches from a thread of its own; `on_activate` runs on that thread.
    Result<void> listen(std::function<void()> on_activate);

  private:
    bool hand_over();
    void serve(std::function<void()> on_activate);

    std::filesystem::path folder_;
    std::string name_;
    std::wstring address_;
    std::atomic<bool> stopping_{false};
    std::thread listener_;
};

}  // namespace corvane
