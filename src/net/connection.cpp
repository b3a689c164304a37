#include "net/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/write.hpp>
#include <cerrno>
#include <utility>

#include "core/log.hpp"

namespace tolvane {

std::shared_ptr<Connection> Connection::adopt(const std::shared_ptr<SerialQueue>& loop, int fd,
                                              Endpoint remote, std::chrono::milliseconds deadline) {
    auto connection = std::make_shared<Connection>(Passkey{}, loop, fd, std::move(remote));
    if (deadline.count() > 0) {
        connection->deadline_ = ConnectionDeadline::start(
            connection->context_, deadline, [weak = std::weak_ptr<Connection>(connection)] {
                if (auto self = weak.lock()) self->cancel();
            });
    }
    return connection;
}

Connection::Connection(Passkey, const std::shared_ptr<SerialQueue>& loop, int fd, Endpoint remote)
    : loop_(loop),
      context_(loop->context()),
      loopThread_(std::this_thread::get_id()),
      remote_(std::move(remote)),
      fd_(fd) {}

Connection::~Connection() {
    // Every holder closes its connections on the loop before the loop goes; only a descriptor
    // that was never registered can be left here.
    if (!socket_ && fd_ >= 0) ::close(fd_);
}

void Connection::setOnClosed(std::function<void()> onClosed) {
    onClosed_ = std::move(onClosed);
}

void Connection::disarmDeadline() {
    if (auto deadline = std::move(deadline_)) deadline->disarm();
}

void Connection::read(Reader reader) {
    if (closed_) return;
    reader_ = std::move(reader);
    reading_ = true;
    readNow();
}

void Connection::runOnLoop(std::function<void()> work) {
    // The loop is gone only after its owner closed every connection: nothing is left to do.
    if (auto loop = loop_.lock()) loop->post(std::move(work));
}

void Connection::send(std::string bytes) {
    if (finishing_.exchange(true)) return;
    if (!onLoop()) {
        return runOnLoop([self = shared_from_this(), bytes = std::move(bytes)]() mutable {
            self->writeNow(std::move(bytes));
        });
    }
    // An answer given by the reader itself goes out once the reader has said how it ended.
    if (inReader_) {
        pending_ = std::move(bytes);
        hasPending_ = true;
        return;
    }
    writeNow(std::move(bytes));
}

void Connection::sendInterim(std::string_view bytes) {
    if (closed_ || finishing_.load()) return;
    // Nothing else has been written yet, so the socket's buffer takes these few bytes at once;
    // should it not, the rest goes out ahead of the answer, which keeps the stream whole.
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    interimRest_.assign(bytes.substr(sent));
}

void Connection::cancel() {
    finishing_.store(true);
    if (!onLoop()) return runOnLoop([self = shared_from_this()] { self->closeNow(); });
    closeNow();
}

bool Connection::registered() {
    if (socket_) return true;
    auto socket = std::make_unique<asio::ip::tcp::socket>(context_);
    std::error_code error;
    socket->assign(remote_.protocol(), fd_, error);
    if (error) return false;
    socket_ = std::move(socket);
    return true;
}

bool Connection::deliver(std::size_t count, bool finished) {
    if (draining_) {
        if (finished) closeNow();
        return !finished;
    }
    if (finished) peerFinished_ = true;
    unreadMaybe_ = count == buffer_.size();
    inReader_ = true;
    Read verdict = Read::drop;
    try {
        verdict = reader_(std::string_view(buffer_.data(), count), finished);
    } catch (...) {
        log::failed("[Fraymark] a connection's request reader");
        // An answer it gave before it failed still goes out; otherwise nobody will answer.
        verdict = hasPending_ ? Read::early : Read::drop;
    }
    inReader_ = false;
    if (closed_) {
        reader_ = nullptr;
        return false;
    }
    switch (verdict) {
        case Read::more:
            if (!hasPending_ && !finished) return true;
            // An answer while the request was still coming in.
            if (!hasPending_) {
                closeNow();
                return false;
            }
            [[fallthrough]];
        case Read::early:
            unreadMaybe_ = !peerFinished_;
            break;
        case Read::complete:
            break;
        case Read::drop:
            closeNow();
            return false;
    }
    reading_ = false;
    reader_ = nullptr;
    if (hasPending_) {
        hasPending_ = false;
        writeNow(std::move(pending_));
    } else if (verdict == Read::complete) {
        watchPeer();
    }
    return false;
}

void Connection::readNow() {
    if (closed_ || readPending_ || !(reading_ || draining_)) return;
    if (draining_) return discardNow();
    if (!socket_) {
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
            if (n > 0) {
                if (!deliver(static_cast<std::size_t>(n), false)) return;
                continue;
            }
            if (n == 0) return (void)deliver(0, true);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return closeNow();
            break;
        }
        if (!registered()) return closeNow();
    }
    readPending_ = true;
    socket_->async_read_some(asio::buffer(buffer_),
                             [self = shared_from_this()](std::error_code error, std::size_t n) {
                                 self->readPending_ = false;
                                 if (self->closed_ || !(self->reading_ || self->draining_)) return;
                                 if (error == asio::error::eof) return (void)self->deliver(0, true);
                                 if (error) return self->closeNow();
                                 if (self->deliver(n, false)) self->readNow();
                             });
}

void Connection::discardNow() {
    switch (dropReceived()) {
        case Received::closed:
            return closeNow();
        case Received::dropped:
        case Received::none:
            break;
    }
    readPending_ = true;
    socket_->async_wait(asio::ip::tcp::socket::wait_read,
                        [self = shared_from_this()](std::error_code error) {
                            self->readPending_ = false;
                            if (self->closed_ || !self->draining_) return;
                            if (error) return self->closeNow();
                            self->discardNow();
                        });
}

Connection::Received Connection::dropReceived() {
    // TCP drops the bytes of a MSG_TRUNC receive without copying them: a peer that goes on
    // sending a large body costs the loop a few calls per wakeup, not a read of every byte.
    // Other work gets its turn between wakeups. The sink is never written to, so its pages
    // are never touched; it is there for tools that check the receive's range.
    thread_local const std::unique_ptr<char[]> sink(new char[discardSize]);
    Received received = Received::none;
    for (int calls = 0; calls < 8; ++calls) {
        const ssize_t n = ::recv(fd_, sink.get(), discardSize, MSG_TRUNC | MSG_DONTWAIT);
        if (n > 0) {
            received = Received::dropped;
            continue;
        }
        if (n == 0) return Received::closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Received::closed;
        break;
    }
    return received;
}

void Connection::watchPeer() {
    // An answer already on its way needs no watch.
    if (closed_ || finishing_.load()) return;
    watching_ = true;
    peerMoved();
}

void Connection::peerMoved() {
    switch (dropReceived()) {
        case Received::closed:
            // The peer has gone: nobody is left to read the answer.
            return closeNow();
        case Received::dropped:
            // Nothing after the request is read, but the answer's close must still drain.
            unreadMaybe_ = true;
            break;
        case Received::none:
            break;
    }
    if (!registered()) return;
    socket_->async_wait(asio::ip::tcp::socket::wait_read,
                        [self = shared_from_this()](std::error_code error) {
                            if (self->closed_ || !self->watching_) return;
                            if (error) return self->closeNow();
                            self->peerMoved();
                        });
}

void Connection::writeNow(std::string bytes) {
    if (closed_) return;
    watching_ = false;
    reading_ = false;
    reader_ = nullptr;
    outgoing_ = std::move(bytes);
    if (!interimRest_.empty()) outgoing_.insert(0, std::exchange(interimRest_, std::string()));
    written_ = 0;
    if (!socket_) {
        while (written_ < outgoing_.size()) {
            const ssize_t n =
                ::send(fd_, outgoing_.data() + written_, outgoing_.size() - written_, MSG_NOSIGNAL);
            if (n >= 0) {
                written_ += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return closeNow();
            break;
        }
        if (written_ == outgoing_.size()) return afterWrite();
        if (!registered()) return closeNow();
    }
    asio::async_write(*socket_,
                      asio::buffer(outgoing_.data() + written_, outgoing_.size() - written_),
                      [self = shared_from_this()](std::error_code error, std::size_t) {
                          if (error) return self->closeNow();
                          self->afterWrite();
                      });
}

void Connection::afterWrite() {
    if (closed_) return;
    outgoing_ = std::string();
    // Nothing unread: closing now is clean (the close sends the FIN).
    if (peerFinished_ || !unreadMaybe_) return closeNow();
    // Read and drop whatever the peer still sends until it closes: closing with unread input
    // would make the kernel answer with a reset that can destroy the answer in flight.
    if (::shutdown(fd_, SHUT_WR) != 0 || !registered()) return closeNow();
    linger_ = std::make_unique<asio::steady_timer>(context_, closeGrace);
    linger_->async_wait([weak = weak_from_this()](std::error_code error) {
        if (error) return;
        if (auto self = weak.lock()) self->closeNow();
    });
    draining_ = true;
    readNow();
}

void Connection::closeNow() {
    if (closed_) return;
    // What runs below may drop the last other reference.
    auto keep = shared_from_this();
    closed_ = true;
    finishing_.store(true);
    reading_ = false;
    draining_ = false;
    if (!inReader_) reader_ = nullptr;
    std::error_code ignored;
    if (socket_) {
        socket_->close(ignored);
        socket_.reset();
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    disarmDeadline();
    linger_.reset();
    outgoing_ = std::string();
    pending_ = std::string();
    if (auto done = std::move(onClosed_)) done();
}

}  // namespace tolvane
