#include "net/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <utility>

#include "core/log.hpp"

namespace tolvane {

namespace {

// The kernel's view of an endpoint, for the peer of an accepted connection.
asio::ip::tcp::endpoint endpointOf(const sockaddr_storage& address) {
    asio::ip::tcp::endpoint endpoint;
    if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
        std::memcpy(endpoint.data(), &address,
                    address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    }
    return endpoint;
}

}  // namespace

Listener::Listener(Passkey, asio::io_context& context, Endpoint endpoint)
    : context_(context), acceptor_(context), endpoint_(std::move(endpoint)) {}

Listener::~Listener() {
    std::error_code ignored;
    acceptor_.close(ignored);
}

std::shared_ptr<Listener> Listener::open(asio::io_context& context, const Endpoint& endpoint,
                                         std::string& failure) {
    auto listener = std::make_shared<Listener>(Passkey{}, context, endpoint);
    // The socket is close-on-exec from its first moment: asio's open cannot ask for that, so
    // the socket is made here and handed over.
    const int fd = ::socket(endpoint.protocol().family(),
                            SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
        failure = std::error_code(errno, std::system_category()).message();
        return nullptr;
    }
    std::error_code error;
    listener->acceptor_.assign(endpoint.protocol(), fd, error);
    if (error) {
        ::close(fd);
        failure = error.message();
        return nullptr;
    }
    return listener;
}

std::shared_ptr<Listener> Listener::openAny(asio::io_context& context, std::uint16_t port,
                                            std::string& failure) {
    using asio::ip::tcp;
    if (auto listener = open(context, tcp::endpoint(asio::ip::address_v6::any(), port), failure)) {
        std::error_code error;
        listener->acceptor_.set_option(asio::ip::v6_only(false), error);
        if (!error) return listener;
    }
    failure.clear();
    return open(context, tcp::endpoint(asio::ip::address_v4::any(), port), failure);
}

std::error_code Listener::listen() {
    std::error_code error;
    // A restart right after a quit must bind again while old connections sit in TIME_WAIT.
    // Never SO_REUSEPORT: a second process must not share the port unnoticed.
    acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint_, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (!error) port_ = acceptor_.local_endpoint(error).port();
    return error;
}

void Listener::accept(Accept onAccept) {
    onAccept_ = std::move(onAccept);
    acceptAll();
}

void Listener::close() {
    std::error_code ignored;
    acceptor_.close(ignored);
    retry_.reset();
    onAccept_ = nullptr;
}

void Listener::wait() {
    acceptor_.async_wait(asio::socket_base::wait_read,
                         [weak = weak_from_this()](std::error_code error) {
                             auto self = weak.lock();
                             if (!self || error || !self->acceptor_.is_open()) return;
                             self->acceptAll();
                         });
}

void Listener::acceptAll() {
    // Every connection that waits is taken: the loop's readiness reports are edges, so one left
    // behind would wait for the next connection to arrive. They are taken a batch at a time,
    // because each may be answered inside `onAccept_`: clients that reconnect as fast as they
    // are answered would otherwise hold the loop, and the other listeners' requests would wait.
    for (std::size_t taken = 0; acceptor_.is_open() && onAccept_; ++taken) {
        if (taken == acceptBatch) {
            asio::post(context_, [weak = weak_from_this()] {
                if (auto self = weak.lock()) self->acceptAll();
            });
            return;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&address),
                                 &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            refusing_ = false;
            onAccept_(fd, endpointOf(address));
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return wait();
        // Out of descriptors or memory: pause instead of spinning, and say so once until a
        // connection is taken again.
        if (!std::exchange(refusing_, true)) {
            log::line("[Fraymark] accept failed: " +
                      std::error_code(errno, std::system_category()).message());
        }
        retry_ = std::make_unique<asio::steady_timer>(context_, acceptRetry);
        retry_->async_wait([weak = weak_from_this()](std::error_code error) {
            auto self = weak.lock();
            if (!error && self) self->acceptAll();
        });
        return;
    }
}

}  // namespace tolvane
