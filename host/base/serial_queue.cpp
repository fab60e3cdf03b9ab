/*
 * Posting threads hand jobs to one worker through a deque. The mutex guards the deque and both
 * flags but is released while a job runs, so posting never waits for a job to finish.
 */
#include "base/serial_queue.h"

namespace corvane {

// thread_ is declared last, so the mutex, deque and flags exist before run() touches them.
SerialQueue::SerialQueue() : thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
    shutdown();
}

void SerialQueue::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (closing_)
            return;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

bool SerialQueue::busy() {
    std::lock_guard lock(mutex_);
    return running_ || !jobs_.empty();
}

void SerialQueue::shutdown() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        jobs_.clear();
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

void SerialQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
        if (closing_)
            return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // Set under the same lock as the pop, so busy() sees no gap between a job waiting and
        // running.
        running_ = true;
        lock.unlock();
        job();
        lock.lock();
        running_ = false;
    }
}

}  // namespace corvane
