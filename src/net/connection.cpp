#include "net/connection.hpp"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <fcntl.h>

#include <array>

namespace tolvane {

void closeOnExec(int fd) {
    // FD_CLOEXEC is the only descriptor flag, so one call sets it.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

Connection::Connection(Socket socket)
    : socket_(std::move(socket)), linger_(socket_.get_executor()) {}

Connection::~Connection() {
    std::error_code ignored;
    socket_.close(ignored);
}

void Connection::setOnClosed(std::function<void()> onClosed) { onClosed_ = std::move(onClosed); }

void Connection::sendAndClose(std::string bytes) {
    if (finishing_.exchange(true)) return;
    asio::dispatch(socket_.get_executor(),
                   [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
                       self->writeNow(std::move(bytes));
                   });
}

void Connection::cancel() {
    finishing_.store(true);
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

void Connection::writeNow(std::string bytes) {
    if (closed_) return;
    outgoing_ = std::move(bytes);
    asio::async_write(socket_, asio::buffer(outgoing_),
                      [self = shared_from_this()](std::error_code ec, std::size_t) {
                          if (ec) {
                              self->closeNow();
                          } else {
                              self->lingerThenClose();
                          }
                      });
}

void Connection::lingerThenClose() {
    if (closed_) return;
    outgoing_.clear();
    outgoing_.shrink_to_fit();
    // Nothing unread: the peer sent exactly one request and waits, so closing now is clean
    // (the close sends the FIN).
    std::error_code ec;
    if (socket_.available(ec) == 0 && !ec) return closeNow();
    socket_.shutdown(Socket::shutdown_send, ec);
    if (ec) return closeNow();
    // Read and drop whatever the peer still sends until it closes; closing with unread input
    // would make the kernel answer with a reset that can destroy the answer in flight.
    linger_.expires_after(closeGrace);
    linger_.async_wait([self = shared_from_this()](std::error_code ec) {
        if (!ec) self->closeNow();
    });
    drainInput();
}

void Connection::drainInput() {
    if (!drainBuffer_) drainBuffer_ = std::make_unique<std::array<char, 4096>>();
    socket_.async_read_some(asio::buffer(*drainBuffer_),
                            [self = shared_from_this()](std::error_code ec, std::size_t) {
                                if (ec || self->closed_) return self->closeNow();
                                self->drainInput();
                            });
}

void Connection::closeNow() {
    if (closed_) return;
    closed_ = true;
    finishing_.store(true);
    std::error_code ignored;
    linger_.cancel();
    socket_.close(ignored);
    if (auto done = std::move(onClosed_)) done();
}

}  // namespace tolvane
