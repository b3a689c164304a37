/*
 * Starts a one-shot timer whose handler runs the expiry work only while the deadline is still
 * armed. Disarming clears the flag and the work before it cancels the timer.
 */
#include "net/connection_deadline.hpp"

namespace tolvane {

std::shared_ptr<ConnectionDeadline> ConnectionDeadline::start(asio::io_context& context,
                                                              std::chrono::milliseconds after,
                                                              std::function<void()> onExpiry) {
    auto deadline = std::make_shared<ConnectionDeadline>(context);
    deadline->onExpiry_ = std::move(onExpiry);
    deadline->timer_.expires_after(after);
    // The handler holds the deadline, so the deadline lives until the wait completes, even when
    // the wait is cancelled.
    deadline->timer_.async_wait([deadline](std::error_code) {
        if (!deadline->armed_) return;
        deadline->armed_ = false;
        if (auto expire = std::move(deadline->onExpiry_)) expire();
    });
    return deadline;
}

void ConnectionDeadline::disarm() {
    armed_ = false;
    onExpiry_ = nullptr;
    timer_.cancel();
}

}  // namespace tolvane
