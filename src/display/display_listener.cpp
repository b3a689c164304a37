#include "display/display_listener.hpp"

#include <array>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "core/log.hpp"
#include "net/connection.hpp"

namespace tolvane {

using asio::ip::tcp;

namespace {

// How long the listener waits before accepting again after the system refused an accept
// (out of descriptors, say), so that such an error cannot spin the queue.
constexpr std::chrono::milliseconds acceptRetry{100};

}  // namespace

struct FraymarkDisplayListener::Start {
    bool finished = false;
    std::function<void(bool)> completion;
    std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
    std::unique_ptr<asio::steady_timer> timeout;

    // Only the first result counts; a false one also takes the listener down when the object
    // still exists.
    static void finish(const std::weak_ptr<FraymarkDisplayListener>& weak,
                       const std::shared_ptr<Start>& start, bool result) {
        if (start->finished) return;
        start->finished = true;
        if (start->timeout) start->timeout->cancel();
        if (!result) {
            if (auto self = weak.lock()) self->closeListener();
        }
        auto completion = std::move(start->completion);
        if (completion) completion(result);
    }
};

struct FraymarkDisplayListener::Pending {
    std::shared_ptr<Connection> connection;
    std::optional<std::string> peer;
    std::string buffer;
    std::array<char, readBytes> chunk;
};

std::shared_ptr<SerialQueue> FraymarkDisplayListener::displayQueue() {
    // Never destroyed: the last listener may go away on the queue's own thread, even while the
    // process exits, and a queue cannot join itself.
    static const auto* queue =
        new std::shared_ptr<SerialQueue>(std::make_shared<SerialQueue>("fraymark.display"));
    return *queue;
}

std::shared_ptr<FraymarkDisplayListener> FraymarkDisplayListener::create(
    std::uint16_t port, std::optional<std::string> serviceName, Handle handle, Options options) {
    return std::make_shared<FraymarkDisplayListener>(Passkey{}, port, std::move(serviceName),
                                                     std::move(handle), std::move(options));
}

FraymarkDisplayListener::FraymarkDisplayListener(Passkey, std::uint16_t port,
                                                 std::optional<std::string> serviceName,
                                                 Handle handle, Options options)
    : queue_(displayQueue()),
      port_(port),
      serviceName_(std::move(serviceName)),
      handle_(std::move(handle)),
      options_(std::move(options)) {}

FraymarkDisplayListener::~FraymarkDisplayListener() {
    // The port is given back with the object, on the queue that owns the socket; a listener
    // started after this one was dropped is queued behind the closing and finds the port free.
    std::shared_ptr<tcp::acceptor> acceptor = std::move(listener_);
    auto advertiser = advertised_ ? options_.advertiser : nullptr;
    if (!acceptor && !advertiser) return;
    auto close = [acceptor, advertiser] {
        std::error_code ignored;
        if (acceptor) acceptor->close(ignored);
        if (advertiser) advertiser->withdraw();
    };
    if (queue_->onQueue()) {
        close();
    } else {
        asio::post(queue_->context(), std::move(close));
    }
}

void FraymarkDisplayListener::start(std::function<void(bool)> completion) {
    // Both address families on one socket where the system has IPv6, IPv4 alone otherwise.
    auto acceptor = std::make_shared<tcp::acceptor>(queue_->context());
    std::error_code error;
    bool dualStack = true;
    acceptor->open(tcp::v6(), error);
    if (!error) acceptor->set_option(asio::ip::v6_only(false), error);
    if (error) {
        dualStack = false;
        acceptor = std::make_shared<tcp::acceptor>(queue_->context());
        error.clear();
        acceptor->open(tcp::v4(), error);
    }
    if (error) {
        completion(false);
        return;
    }
    closeOnExec(acceptor->native_handle());
    // Never SO_REUSEPORT: a second process must not be able to share the port unnoticed.
    acceptor->set_option(tcp::acceptor::reuse_address(true), error);

    auto start = std::make_shared<Start>();
    start->completion = std::move(completion);
    asio::post(queue_->context(), [weak = weak_from_this(), acceptor, start, dualStack] {
        auto self = weak.lock();
        if (!self) {
            std::error_code ignored;
            acceptor->close(ignored);
            Start::finish(weak, start, false);
            return;
        }
        // The readiness wait counts from start(): a queue busy for that long already missed it.
        const auto left =
            self->options_.readyTimeout - (std::chrono::steady_clock::now() - start->startedAt);
        if (left <= std::chrono::steady_clock::duration::zero()) {
            std::error_code ignored;
            acceptor->close(ignored);
            Start::finish(weak, start, false);
            return;
        }
        self->listener_ = std::make_unique<tcp::acceptor>(std::move(*acceptor));
        start->timeout = std::make_unique<asio::steady_timer>(self->queue_->context(), left);
        start->timeout->async_wait([weak, start](std::error_code error) {
            if (!error) Start::finish(weak, start, false);
        });

        std::error_code error;
        const tcp::endpoint endpoint(dualStack ? asio::ip::address(asio::ip::address_v6::any())
                                               : asio::ip::address(asio::ip::address_v4::any()),
                                     self->port_);
        self->listener_->bind(endpoint, error);
        if (!error) self->listener_->listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            log::line("[Fraymark display] listener failed: " + error.message());
            Start::finish(weak, start, false);
            return;
        }
        self->boundPort_.store(self->listener_->local_endpoint(error).port());
        if (self->serviceName_ && self->options_.advertiser) {
            self->options_.advertiser->publish(*self->serviceName_, bonjourType,
                                               self->boundPort_.load());
            self->advertised_ = true;
        }
        self->acceptNext();
        Start::finish(weak, start, true);
    });
}

void FraymarkDisplayListener::stop() {
    asio::post(queue_->context(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->closeListener();
    });
}

int FraymarkDisplayListener::openConnections() {
    int open = 0;
    queue_->sync([&] { open = connections_.open(); });
    return open;
}

void FraymarkDisplayListener::closeListener() {
    if (listener_) {
        std::error_code ignored;
        listener_->close(ignored);
        listener_.reset();
    }
    if (advertised_) {
        advertised_ = false;
        options_.advertiser->withdraw();
    }
}

void FraymarkDisplayListener::acceptNext() {
    if (!listener_) return;
    listener_->async_accept(queue_->context(), [weak = weak_from_this()](std::error_code error,
                                                                         tcp::socket socket) {
        auto self = weak.lock();
        if (!self) {
            std::error_code ignored;
            socket.close(ignored);
            return;
        }
        if (error == asio::error::operation_aborted || !self->listener_) return;
        if (error) {
            auto timer = std::make_shared<asio::steady_timer>(self->queue_->context(), acceptRetry);
            timer->async_wait([weak, timer](std::error_code) {
                if (auto self = weak.lock()) self->acceptNext();
            });
            return;
        }
        closeOnExec(socket.native_handle());
        self->accept(std::move(socket));
        self->acceptNext();
    });
}

void FraymarkDisplayListener::accept(tcp::socket socket) {
    // A peer the LAN rules refuse is closed here, before it can hold one of the places.
    auto peer = options_.peers.peerOf(socket);
    if (!FraymarkDeviceGuard::peerAllowed(peer, options_.peers.hostAddressesFor(peer)) ||
        !connections_.admit()) {
        std::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));

    // The deadline counts from acceptance and is never renewed; it ends the connection
    // whatever it is doing, sending a reply included.
    auto deadline = std::make_shared<asio::steady_timer>(queue_->context(), options_.idleTimeout);
    deadline->async_wait(
        [deadline, weakConnection = std::weak_ptr(connection)](std::error_code error) {
            if (error) return;
            if (auto connection = weakConnection.lock()) connection->cancel();
        });
    connection->setOnClosed([weak = weak_from_this(), deadline] {
        deadline->cancel();
        if (auto self = weak.lock()) self->connections_.release();
    });

    auto pending = std::make_shared<Pending>();
    pending->connection = std::move(connection);
    pending->peer = std::move(peer);
    read(pending);
}

void FraymarkDisplayListener::read(const std::shared_ptr<Pending>& pending) {
    pending->connection->socket().async_read_some(
        asio::buffer(pending->chunk),
        [weak = weak_from_this(), pending](std::error_code error, std::size_t n) {
            auto self = weak.lock();
            if (!self) {
                pending->connection->cancel();
                return;
            }
            self->receive(pending, error, n);
        });
}

void FraymarkDisplayListener::receive(const std::shared_ptr<Pending>& pending,
                                      std::error_code error, std::size_t n) {
    Connection& connection = *pending->connection;
    // An error, the peer's end of sending (every byte it sent was already judged) or a
    // connection already ended by its deadline: closed without a reply.
    if (error || connection.finishing()) {
        connection.cancel();
        return;
    }
    pending->buffer.append(pending->chunk.data(), n);
    if (auto reply = handle_(pending->peer, pending->buffer)) {
        connection.sendAndClose(std::move(*reply));
        return;
    }
    if (pending->buffer.size() > maxRequestBytes) {
        connection.sendAndClose(
            FraymarkDeviceGuard::response(400, FraymarkDeviceGuard::badRequest()));
        return;
    }
    read(pending);
}

}  // namespace tolvane
