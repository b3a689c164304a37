#pragma once
// A listening TCP socket on a serial queue (one io_context run by one thread). Everything but
// opening happens on that queue, and the owner destroys the listener there or after the queue's
// thread has ended. The socket is close-on-exec from the start; each accepted connection gets
// close-on-exec and non-blocking from the accept itself, so a child process started at that
// moment cannot inherit it. Waiting connections are taken a few at a time at each wake-up, and
// after the system refused an accept (out of descriptors) the listener pauses and tries again a
// little later; it logs the refusal once, until a connection is taken again.
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolvane {

class Listener : public std::enable_shared_from_this<Listener> {
    struct Passkey {};

  public:
    using Endpoint = asio::ip::tcp::endpoint;
    // Given each accepted socket (non-blocking, close-on-exec) and its peer, on the queue. The
    // callee owns the descriptor: it closes it or hands it to a connection.
    using Accept = std::function<void(int fd, const Endpoint& peer)>;

    // The socket only; any thread. Nothing when the socket cannot be made, with the reason.
    static std::shared_ptr<Listener> open(asio::io_context& context, const Endpoint& endpoint,
                                          std::string& failure);
    // Every interface: IPv6 with IPv4 clients on one socket, IPv4 alone where IPv6 is missing.
    static std::shared_ptr<Listener> openAny(asio::io_context& context, std::uint16_t port,
                                             std::string& failure);

    Listener(Passkey, asio::io_context& context, Endpoint endpoint);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds and listens; the error when that fails. On the queue.
    std::error_code listen();
    // Accepts until closed. On the queue.
    void accept(Accept onAccept);
    // Stops listening; idempotent. On the queue.
    void close();

    std::uint16_t port() const { return port_; }
    bool isOpen() const { return acceptor_.is_open(); }

    // How long the listener waits after the system refused an accept.
    static constexpr std::chrono::milliseconds acceptRetry{100};
    // How many connections one turn of the loop takes before other work gets its turn.
    static constexpr std::size_t acceptBatch = 4;

  private:
    void wait();
    void acceptAll();

    asio::io_context& context_;
    asio::ip::tcp::acceptor acceptor_;
    Endpoint endpoint_;
    std::uint16_t port_ = 0;
    Accept onAccept_;
    std::unique_ptr<asio::steady_timer> retry_;
    // The system refuses accepts, and that was logged.
    bool refusing_ = false;
};

}  // namespace tolvane
