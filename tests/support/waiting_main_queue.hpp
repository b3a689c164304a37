#pragma once
// A main queue that a test drives: work posted from any thread waits until the test runs it,
// and the test can wait for the next piece of work to arrive.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "core/queues.hpp"

namespace tolvane::testing {

class WaitingMainQueue final : public MainQueue {
  public:
    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
        arrived_.notify_all();
    }

    // Runs the next posted work; false when none arrived within `limit` (a bound that keeps a
    // broken test from hanging, not a timing check).
    bool runNext(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::function<void()> next;
        {
            std::unique_lock lock(mutex_);
            if (!arrived_.wait_for(lock, limit, [&] { return !work_.empty(); })) return false;
            next = std::move(work_.front());
            work_.pop_front();
        }
        next();
        return true;
    }

    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return work_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> work_;
};

}  // namespace tolvane::testing
