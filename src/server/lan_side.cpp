// The LAN side of the local server: the listener for players' phones, its peer rule,
// connection budget, deadline and gate.
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>

#include "core/log.hpp"
#include "net/connection.hpp"
#include "server/local_server.hpp"

namespace tolvane {

namespace {

// A LAN connection's deadline. The flag, not the timer, decides: a timer that has already
// fired cannot be taken back, and a request that completed in the meantime must not be cut.
struct LanDeadline {
    explicit LanDeadline(asio::io_context& context) : timer(context) {}
    asio::steady_timer timer;
    bool armed = true;

    void disarm() {
        armed = false;
        timer.cancel();
    }
};

}  // namespace

std::optional<std::string> LocalServer::startLanListener() {
    if (!config_.lanEnabled) return std::nullopt;
    using asio::ip::tcp;
    std::error_code ec;
    auto acceptor = std::make_unique<tcp::acceptor>(queue_->context());
    // Every interface, IPv4 clients included; a machine without IPv6 gets an IPv4 listener.
    tcp::endpoint endpoint(asio::ip::address_v6::any(), config_.lanPort);
    acceptor->open(tcp::v6(), ec);
    if (!ec) acceptor->set_option(asio::ip::v6_only(false), ec);
    if (ec) {
        std::error_code ignored;
        acceptor->close(ignored);
        ec.clear();
        endpoint = tcp::endpoint(asio::ip::address_v4::any(), config_.lanPort);
        acceptor->open(tcp::v4(), ec);
        if (ec) return ec.message();
    }
    lanListener_ = std::move(acceptor);

    queue_->post([weak = weak_from_this(), endpoint] {
        auto self = weak.lock();
        if (!self || !self->lanListener_) return;
        auto& listener = *self->lanListener_;
        std::error_code ec;
        listener.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) listener.bind(endpoint, ec);
        if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            // The rest of the program runs on without the LAN port; nothing restarts it.
            log::line("Fraymark local Wi-Fi host failed: " + ec.message());
            return;
        }
        const auto port = listener.local_endpoint(ec).port();
        self->boundLanPort_ = port;
        if (self->config_.advertiser) {
            self->config_.advertiser->publish(lanServiceName, lanServiceType, port);
        }
        self->acceptLan();
    });
    return std::nullopt;
}

void LocalServer::acceptLan() {
    if (!lanListener_ || !lanListener_->is_open()) return;
    lanListener_->async_accept([weak = weak_from_this()](std::error_code ec,
                                                         asio::ip::tcp::socket socket) {
        auto self = weak.lock();
        if (!self || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors or a connection reset before it was taken: wait a little
            // instead of spinning.
            auto timer = std::make_shared<asio::steady_timer>(self->queue_->context());
            timer->expires_after(std::chrono::milliseconds(100));
            timer->async_wait([weak, timer](std::error_code) {
                if (auto self = weak.lock()) self->acceptLan();
            });
            return;
        }
        self->accept(std::make_shared<Connection>(std::move(socket)), false);
        self->acceptLan();
    });
}

void LocalServer::accept(std::shared_ptr<Connection> connection, bool local) {
    // Refused peers and connections over the budget are closed before a byte is read.
    if (!config_.lanPeers.peerAllowed(*connection)) return connection->cancel();
    if (!lanConnections_.admit()) return connection->cancel();

    auto deadline = std::make_shared<LanDeadline>(queue_->context());
    // Whatever closes the connection gives its place back, exactly once.
    track(connection, [weak = weak_from_this(), deadline] {
        deadline->disarm();
        if (auto self = weak.lock()) self->lanConnections_.release();
    });
    // Counted from acceptance, never renewed by reads.
    deadline->timer.expires_after(config_.lanDeadline);
    deadline->timer.async_wait(
        [deadline, weakConnection = std::weak_ptr<Connection>(connection)](std::error_code) {
            if (!deadline->armed) return;
            deadline->armed = false;
            if (auto connection = weakConnection.lock()) connection->cancel();
        });
    beginReading(std::move(connection), local, [deadline] { deadline->disarm(); });
}

int LocalServer::openLanConnections() {
    if (queue_->onQueue()) return lanConnections_.open();
    int open = 0;
    queue_->sync([&] { open = lanConnections_.open(); });
    return open;
}

bool LocalServer::lanRefused(const std::shared_ptr<Connection>& connection,
                             const Request& request) {
    return FraymarkLANGate::refused(connection, request.headerLines, config_.lanPeers);
}

}  // namespace tolvane
