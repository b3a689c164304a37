#pragma once
// One TCP connection of the servers. Every answer is written once and the connection is
// closed once, whichever thread asks; the socket itself is touched only on its executor.
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tolvane {

// The windowed program starts web and helper processes; they must not inherit the servers'
// sockets, or a port would stay open after the program quits. Every listener and accepted
// socket is marked.
void closeOnExec(int fd);

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Socket = asio::ip::tcp::socket;

    explicit Connection(Socket socket);
    ~Connection();

    // Only on the executor.
    Socket& socket() { return socket_; }
    Socket::executor_type executor() { return socket_.get_executor(); }

    // Writes the bytes as one message, then shuts down sending and closes once the peer has
    // finished (or after a short grace period), so that an early answer is not lost to a reset.
    // Any thread; only the first send or cancel counts.
    void sendAndClose(std::string bytes);

    // Closes at once without writing. Any thread; idempotent.
    void cancel();

    // Runs exactly once, on the executor, when the connection is closed for good.
    void setOnClosed(std::function<void()> onClosed);

    // True once a send or cancel has been claimed.
    bool finishing() const { return finishing_.load(); }

    // How long a closing connection waits for the peer to finish sending.
    static constexpr std::chrono::milliseconds closeGrace{2000};

private:
    void writeNow(std::string bytes);
    void lingerThenClose();
    void drainInput();
    void closeNow();

    Socket socket_;
    asio::steady_timer linger_;
    std::atomic<bool> finishing_{false};
    bool closed_ = false;
    std::function<void()> onClosed_;
    std::string outgoing_;
    std::unique_ptr<std::array<char, 4096>> drainBuffer_;
};

}  // namespace tolvane
