#include "server/local_server.hpp"

#include <unistd.h>

#include "core/log.hpp"
#include "net/device_guard.hpp"
#include "net/request_parser.hpp"
#include "server/route_chain.hpp"

namespace tolvane {

const std::string appURL = "http://127.0.0.1:8766";

std::shared_ptr<LocalServer> LocalServer::create(std::filesystem::path root,
                                                 std::function<ServerComponents()> makeComponents,
                                                 ServerConfig config) {
    return std::shared_ptr<LocalServer>(
        new LocalServer(std::move(root), makeComponents, std::move(config)));
}

std::shared_ptr<LocalServer> LocalServer::create(std::filesystem::path root,
                                                 ServerComponents components, ServerConfig config) {
    return create(
        std::move(root), [&components] { return std::move(components); }, std::move(config));
}

LocalServer::LocalServer(std::filesystem::path root,
                         const std::function<ServerComponents()>& makeComponents,
                         ServerConfig config)
    : queue_(std::make_shared<SerialQueue>("fraymark.http")),
      config_(std::move(config)),
      lanConnections_(config_.lanLimit) {
    if (!config_.mainQueue) config_.mainQueue = std::make_shared<LoopMainQueue>();
    // Components load, prune and save their files as they are made: only the copy of the
    // program that owns the loopback port may touch them.
    ServerComponents components;
    if (claimLoopback()) components = makeComponents();
    chain_ = std::make_unique<RouteChain>(std::move(root), components, config_.lanPeers);
    startDisplayIfSaved_ = std::move(components.startDisplayIfSaved);
    shutdownDisplay_ = std::move(components.shutdownDisplay);
    announce_ = std::move(components.announce);
}

bool LocalServer::claimLoopback() {
    std::error_code error;
    const auto address = asio::ip::make_address(config_.loopbackAddress, error);
    if (error) {
        loopbackFailure_ = error.message();
        return false;
    }
    loopback_ =
        Listener::open(queue_->context(), {address, config_.loopbackPort}, loopbackFailure_);
    if (!loopback_) return false;
    // Listening, not only bound: two copies may both bind the address, only one can listen.
    queue_->sync([this] { loopbackBindError_ = loopback_->listen(); });
    return !loopbackBindError_;
}

LocalServer::~LocalServer() {
    // Every connection is closed on the queue before the queue goes: none of them can then
    // touch the queue's loop again, whoever still holds them.
    auto closeAll = [this] {
        closeListeners();
        auto open = std::move(open_);
        open_.clear();
        for (const auto& entry : open) entry.second->cancel();
    };
    if (queue_->onQueue()) {
        // The last reference went away inside one of the queue's own handlers: the queue's
        // thread cannot join itself, so the queue is kept for the rest of the process.
        closeAll();
        static auto* orphans = new std::vector<std::shared_ptr<SerialQueue>>;
        orphans->push_back(queue_);
    } else {
        queue_->sync(closeAll);
    }
}

void LocalServer::start(std::function<void()> onReady, std::function<void(std::string)> onError) {
    onReady_ = std::move(onReady);
    onError_ = std::move(onError);

    // The loopback listener. Only a socket that cannot be made at all is a creation failure;
    // a port that is taken is reported later, like any listener failure.
    if (!loopback_) return onError_(loopbackFailure_);
    queue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->listenLoopback();
    });
    // A copy of the program without the loopback port is about to end: it serves nobody.
    if (loopbackBindError_) return;

    // The LAN listener.
    if (config_.lanEnabled) {
        std::string failure;
        lan_ = Listener::openAny(queue_->context(), config_.lanPort, failure);
        if (!lan_) return onError_(failure);
        queue_->post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->listenLan();
        });
    }

    // Device sharing resumes if it was left on.
    if (startDisplayIfSaved_) startDisplayIfSaved_();
}

void LocalServer::listenLoopback() {
    if (!loopback_) return;
    if (loopbackBindError_) {
        config_.mainQueue->post(
            [onError = onError_, text = loopbackBindError_.message()] { onError(text); });
        return;
    }
    boundLoopbackPort_ = loopback_->port();
    config_.mainQueue->post([onReady = onReady_] { onReady(); });
    if (announce_) announce_();
    loopback_->accept([this](int fd, const Listener::Endpoint& peer) { admitLoopback(fd, peer); });
}

void LocalServer::listenLan() {
    if (!lan_) return;
    if (auto error = lan_->listen()) {
        // The rest of the program runs on without the LAN port; nothing restarts it.
        log::line("Fraymark local Wi-Fi host failed: " + error.message());
        return;
    }
    boundLanPort_ = lan_->port();
    if (config_.advertiser)
        config_.advertiser->publish(lanServiceName, lanServiceType, lan_->port());
    lan_->accept([this](int fd, const Listener::Endpoint& peer) { admitLan(fd, peer); });
}

void LocalServer::closeListeners() {
    if (loopback_) loopback_->close();
    if (lan_) lan_->close();
    loopback_.reset();
    lan_.reset();
    if (config_.advertiser) config_.advertiser->withdraw();
}

void LocalServer::stop() {
    queue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->closeListeners();
    });
    if (shutdownDisplay_) shutdownDisplay_();
}

void LocalServer::cancelLoopbackListener() {
    queue_->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->loopback_) return;
        self->loopback_->close();
        self->loopback_.reset();
    });
}

void LocalServer::cancelLanListener() {
    queue_->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->lan_) return;
        self->lan_->close();
        self->lan_.reset();
        if (self->config_.advertiser) self->config_.advertiser->withdraw();
    });
}

void LocalServer::shutdownDisplayHost() {
    if (shutdownDisplay_) shutdownDisplay_();
}

int LocalServer::openLanConnections() {
    if (queue_->onQueue()) return lanConnections_.open();
    int open = 0;
    queue_->sync([&] { open = lanConnections_.open(); });
    return open;
}

void LocalServer::admitLoopback(int fd, const Listener::Endpoint& peer) {
    // No peer check, no budget and no deadline on loopback.
    auto connection = Connection::adopt(queue_, fd, peer);
    track(connection);
    serve(connection, true);
}

void LocalServer::admitLan(int fd, const Listener::Endpoint& peer) {
    // A full budget is looked at first: a flood of surplus connections then costs no peer
    // lookup, and either way the budget is untouched.
    if (lanConnections_.open() >= lanConnections_.limit() || !config_.lanPeers.peerAllowed(peer) ||
        !lanConnections_.admit()) {
        ::close(fd);
        return;
    }
    // Counted from acceptance, never renewed by reads.
    auto connection = Connection::adopt(queue_, fd, peer, config_.lanDeadline);
    // Whatever closes the connection gives its place back, exactly once.
    track(connection, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->lanConnections_.release();
    });
    serve(connection, false);
}

void LocalServer::track(const std::shared_ptr<Connection>& connection,
                        std::function<void()> alsoOnClosed) {
    open_.emplace(connection.get(), connection);
    connection->setOnClosed(
        [weak = weak_from_this(), raw = connection.get(), alsoOnClosed = std::move(alsoOnClosed)] {
            if (alsoOnClosed) alsoOnClosed();
            if (auto self = weak.lock()) self->open_.erase(raw);
        });
}

void LocalServer::serve(const std::shared_ptr<Connection>& connection, bool local) {
    using Read = Connection::Read;
    using State = RequestParser::State;
    connection->read([weak = weak_from_this(), raw = connection.get(),
                      parser = RequestParser(local),
                      headJudged = false](std::string_view chunk, bool finished) mutable {
        auto self = weak.lock();
        if (!self) return Read::drop;
        const State state = parser.feed(chunk);
        if (state == State::refused) return Read::drop;
        if (state == State::head) return finished ? Read::drop : Read::more;
        auto connection = raw->shared_from_this();
        // Every request is judged by its head before its body is read: no caller can make the
        // program hold a body that nothing takes, nor hold up the queue with one.
        if (!headJudged) {
            headJudged = true;
            Request& head = parser.request();
            // Whatever follows such a head is a body of unknown length: it is never read.
            if (FraymarkRequestFraming::transferCoded(head.headers)) {
                raw->send(FraymarkDeviceGuard::response(400, FraymarkDeviceGuard::badRequest()));
                return Read::early;
            }
            if (self->chain_->answeredFromHead(connection, head, parser.declaredLength())) {
                return state == State::complete ? Read::complete : Read::early;
            }
            // The body would pass the framing limit: the request is dropped now rather than once
            // its client has sent megabytes that can never be taken.
            if (parser.declaredBeyondLimit()) return Read::drop;
            if (state == State::body && !finished &&
                FraymarkRequestFraming::expectsContinue(head.headers)) {
                raw->sendInterim(FraymarkRequestFraming::continueAnswer);
            }
        }
        if (state == State::body) return finished ? Read::drop : Read::more;
        connection->disarmDeadline();
        self->chain_->respond(connection, parser.request());
        return Read::complete;
    });
}

}  // namespace tolvane
