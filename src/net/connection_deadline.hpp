#pragma once
// A connection's deadline: counted from when it starts, never renewed, and disarmed for good
// once the request is complete. The flag, not the timer, decides: a timer that has already
// fired cannot be taken back, and a request that completed in the meantime must not be cut.
// Used on its executor only.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace tolvane {

class ConnectionDeadline : public std::enable_shared_from_this<ConnectionDeadline> {
  public:
    // Runs `onExpiry` after `after`, unless disarmed first.
    static std::shared_ptr<ConnectionDeadline> start(asio::io_context& context,
                                                     std::chrono::milliseconds after,
                                                     std::function<void()> onExpiry);

    void disarm();
    bool armed() const { return armed_; }

    explicit ConnectionDeadline(asio::io_context& context) : timer_(context) {}

  private:
    asio::steady_timer timer_;
    bool armed_ = true;
    std::function<void()> onExpiry_;
};

}  // namespace tolvane
