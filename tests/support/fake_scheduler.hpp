#pragma once
// A `Schedule` that keeps the work until the test runs it, so that nothing waits on real time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/scheduler.hpp"

namespace tolvane::testing {

class FakeScheduler {
  public:
    struct Entry {
        std::int64_t delayMs;
        std::function<void()> work;
    };

    Schedule schedule() {
        return [this](std::int64_t delayMs, std::function<void()> work) {
            std::lock_guard guard(mutex_);
            pending_.push_back({delayMs, std::move(work)});
        };
    }

    std::size_t pending() const {
        std::lock_guard guard(mutex_);
        return pending_.size();
    }
    std::int64_t delayOf(std::size_t index) const {
        std::lock_guard guard(mutex_);
        return pending_.at(index).delayMs;
    }
    // Takes the work scheduled `index`-th among those still waiting and runs it (outside the
    // lock, so that it may schedule more).
    void run(std::size_t index = 0) {
        std::function<void()> work;
        {
            std::lock_guard guard(mutex_);
            work = std::move(pending_.at(index).work);
            pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
        }
        work();
    }
    void runAll() {
        while (pending() > 0) run();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Entry> pending_;
};

}  // namespace tolvane::testing
