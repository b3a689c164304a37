#include "core/scheduler.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "core/queues.hpp"

namespace tolvane {

void schedule(std::int64_t delayMs, std::function<void()> work) {
    static SerialQueue queue("tolvane.timers");
    queue.post([delayMs, work = std::move(work)]() mutable {
        auto timer = std::make_shared<asio::steady_timer>(
            queue.context(), std::chrono::milliseconds(std::max<std::int64_t>(delayMs, 0)));
        timer->async_wait([timer, work = std::move(work)](const asio::error_code& error) {
            if (!error) work();
        });
    });
}

}  // namespace tolvane
