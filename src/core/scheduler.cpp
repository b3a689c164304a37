#include "core/scheduler.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "core/queues.hpp"

namespace tolvane {

void schedule(std::int64_t delayMs, std::function<void()> work) {
    // Never destroyed, like everything a thread that outlives main can reach: work may be
    // scheduled while the process exits.
    static SerialQueue& queue = *new SerialQueue("tolvane.timers");
    queue.post([delayMs, work = std::move(work)]() mutable {
        auto timer = std::make_shared<asio::steady_timer>(
            queue.context(), std::chrono::milliseconds(std::max<std::int64_t>(delayMs, 0)));
        timer->async_wait([timer, work = std::move(work)](const asio::error_code& error) {
            if (!error) work();
        });
    });
}

}  // namespace tolvane
