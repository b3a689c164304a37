#pragma once
// One accepted TCP connection of any of the listeners: the read loop, an optional deadline,
// one answer written once, and one close, gracefully when the peer may still be sending. A
// request that waits for its answer is closed as soon as its peer closes, so that it holds no
// place that another peer could use.
//
// The socket is read and written with plain non-blocking calls first; only a connection that
// has to wait is registered with the event loop, so that a request that is there at once and
// an answer that fits the socket's buffer cost no more than a read, a write and a close.
//
// Lifetime: the connection's asio objects exist only while it is open and are destroyed on
// its loop when it closes. A listener closes every connection it still holds before its loop
// goes away, and a send or cancel from another thread reaches the loop through a weak hold,
// so a completion that keeps a connection after its server is gone writes nothing and frees
// nothing of a destroyed loop.
#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/queues.hpp"
#include "net/connection_deadline.hpp"

namespace tolvane {

class Connection : public std::enable_shared_from_this<Connection> {
    struct Passkey {};

  public:
    using Endpoint = asio::ip::tcp::endpoint;

    // What the reader wants after the bytes it was given.
    enum class Read {
        more,      // read on
        complete,  // the request is whole: stop reading
        early,     // stop reading although the peer is still sending (answered from the head)
        drop,      // close at once, without an answer
    };
    // Called on the loop with every chunk as it arrives; `finished` (with an empty chunk) once
    // the peer has stopped sending.
    using Reader = std::function<Read(std::string_view chunk, bool finished)>;

    // The most bytes one read takes.
    static constexpr std::size_t readSize = 8192;
    // How long a closing connection waits for the peer to finish sending.
    static constexpr std::chrono::milliseconds closeGrace{2000};
    // The most bytes one call drops while a closing connection waits.
    static constexpr std::size_t discardSize = 1 << 20;

    // Takes over a connected socket that is already non-blocking and close-on-exec. `deadline`
    // counts from now and ends the connection whatever it is doing; zero means none. On the
    // loop's thread only.
    static std::shared_ptr<Connection> adopt(const std::shared_ptr<SerialQueue>& loop, int fd,
                                             Endpoint remote,
                                             std::chrono::milliseconds deadline = {});
    Connection(Passkey, const std::shared_ptr<SerialQueue>& loop, int fd, Endpoint remote);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Begins reading. On the loop.
    void read(Reader reader);
    // The deadline no longer applies (the request is complete). On the loop.
    void disarmDeadline();
    // Runs exactly once, on the loop, when the connection is closed for good. On the loop.
    void setOnClosed(std::function<void()> onClosed);

    // Writes the bytes as the one answer, then closes. Any thread; only the first send or
    // cancel counts.
    void send(std::string bytes);
    // Writes an interim answer ("100 Continue") while the request is still being read, before
    // its answer. From the reader, on the loop.
    void sendInterim(std::string_view bytes);
    // Closes at once without writing. Any thread.
    void cancel();

    // True once a send or cancel has been claimed.
    bool finishing() const { return finishing_.load(); }
    const Endpoint& remote() const { return remote_; }

  private:
    bool onLoop() const { return std::this_thread::get_id() == loopThread_; }
    void runOnLoop(std::function<void()> work);
    // Hands the bytes to the reader; false when reading ends here.
    bool deliver(std::size_t count, bool finished);
    void readNow();
    // Drops what a closing connection's peer still sends, until it closes.
    void discardNow();
    // What one turn of dropping the peer's bytes found.
    enum class Received { none, dropped, closed };
    Received dropReceived();
    // While the request waits for its answer, a peer that closes ends the connection (and
    // gives back its place) at once; what else it sends is dropped.
    void watchPeer();
    void peerMoved();
    void writeNow(std::string bytes);
    void afterWrite();
    void drain();
    // Registers the socket with the loop, for the first operation that has to wait.
    bool registered();
    void closeNow();

    const std::weak_ptr<SerialQueue> loop_;
    asio::io_context& context_;  // touched only on the loop, while it runs
    const std::thread::id loopThread_;
    const Endpoint remote_;
    int fd_;

    std::atomic<bool> finishing_{false};
    // On the loop only.
    bool closed_ = false;
    bool reading_ = false;
    bool draining_ = false;
    bool readPending_ = false;
    bool watching_ = false;
    bool inReader_ = false;
    bool hasPending_ = false;
    std::string pending_;
    bool peerFinished_ = false;
    // Bytes may still wait in the kernel: the last read filled the buffer, or reading stopped
    // before the peer had sent everything.
    bool unreadMaybe_ = true;
    Reader reader_;
    std::function<void()> onClosed_;
    std::string outgoing_;
    std::size_t written_ = 0;
    // What the socket did not take of an interim answer: written ahead of the answer.
    std::string interimRest_;
    std::unique_ptr<asio::ip::tcp::socket> socket_;
    std::shared_ptr<ConnectionDeadline> deadline_;
    std::unique_ptr<asio::steady_timer> linger_;
    std::array<char, readSize> buffer_;
};

}  // namespace tolvane
