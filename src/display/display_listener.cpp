#include "display/display_listener.hpp"

#include <unistd.h>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "core/log.hpp"
#include "net/connection.hpp"
#include "net/reply_writer.hpp"
#include "net/request_parser.hpp"

namespace tolvane {

using asio::ip::tcp;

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
    std::shared_ptr<Listener> listener = std::move(listener_);
    auto advertiser = advertised_ ? options_.advertiser : nullptr;
    if (!listener && !advertiser) return;
    auto close = [listener, advertiser] {
        if (listener) listener->close();
        if (advertiser) advertiser->withdraw();
    };
    if (queue_->onQueue()) {
        close();
    } else {
        asio::post(queue_->context(), std::move(close));
    }
}

void FraymarkDisplayListener::start(std::function<void(bool)> completion) {
    std::string failure;
    auto listener = Listener::openAny(queue_->context(), port_, failure);
    if (!listener) return completion(false);

    auto start = std::make_shared<Start>();
    start->completion = std::move(completion);
    asio::post(queue_->context(), [weak = weak_from_this(), listener, start] {
        auto self = weak.lock();
        if (!self) {
            listener->close();
            Start::finish(weak, start, false);
            return;
        }
        // The readiness wait counts from start(): a queue busy for that long already missed it.
        const auto left =
            self->options_.readyTimeout - (std::chrono::steady_clock::now() - start->startedAt);
        if (left <= std::chrono::steady_clock::duration::zero()) {
            listener->close();
            Start::finish(weak, start, false);
            return;
        }
        self->listener_ = listener;
        start->timeout = std::make_unique<asio::steady_timer>(self->queue_->context(), left);
        start->timeout->async_wait([weak, start](std::error_code error) {
            if (!error) Start::finish(weak, start, false);
        });
        if (auto error = listener->listen()) {
            log::line("[Fraymark display] listener failed: " + error.message());
            Start::finish(weak, start, false);
            return;
        }
        self->boundPort_.store(listener->port());
        if (self->serviceName_ && self->options_.advertiser) {
            self->options_.advertiser->publish(*self->serviceName_, bonjourType, listener->port());
            self->advertised_ = true;
        }
        listener->accept([weak](int fd, const tcp::endpoint& peer) {
            if (auto self = weak.lock()) {
                self->admit(fd, peer);
            } else {
                ::close(fd);
            }
        });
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
        listener_->close();
        listener_.reset();
    }
    if (advertised_) {
        advertised_ = false;
        options_.advertiser->withdraw();
    }
}

void FraymarkDisplayListener::admit(int fd, const tcp::endpoint& endpoint) {
    // A peer the LAN rules refuse is closed here, before it can hold one of the places.
    // The host's addresses are gathered once per connection, for an IPv6 peer only.
    auto peer = options_.peers.peerOf(endpoint);
    auto hostAddresses = options_.peers.hostAddressesFor(peer);
    if (!FraymarkDeviceGuard::peerAllowed(peer, hostAddresses) || !connections_.admit()) {
        ::close(fd);
        return;
    }
    // The deadline counts from acceptance and is never renewed; it ends the connection
    // whatever it is doing, sending a reply included.
    auto connection = Connection::adopt(queue_, fd, endpoint, options_.idleTimeout);
    connection->setOnClosed([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->connections_.release();
    });
    using Read = Connection::Read;
    connection->read(
        [weak = weak_from_this(), raw = connection.get(), peer = std::move(peer),
         hostAddresses = std::move(hostAddresses), feed = Feed(),
         received = std::size_t{0}](std::string_view chunk, bool finished) mutable -> Read {
            auto self = weak.lock();
            // The peer's end of sending (every byte it sent was already judged), or the listener
            // gone: closed without a reply.
            if (!self || finished) return Read::drop;
            received += chunk.size();
            Verdict verdict;
            try {
                if (!feed) feed = self->handle_(peer, hostAddresses);
                verdict = feed(chunk);
            } catch (...) {
                log::failed("[Fraymark display] a request handler");
                // A 500 that cannot be written either (no memory) closes without an answer.
                try {
                    verdict = {ReplyWriter::lan(500, Json{{"error", "Internal error."}}), true};
                } catch (...) {
                    return Read::drop;
                }
            }
            if (!verdict.reply && received > maxRequestBytes) {
                verdict = {ReplyWriter::lan(400, FraymarkDeviceGuard::badRequest()), true};
            }
            if (!verdict.reply) {
                if (verdict.proceed) raw->sendInterim(FraymarkRequestFraming::continueAnswer);
                return Read::more;
            }
            raw->send(std::move(*verdict.reply));
            return verdict.early ? Read::early : Read::complete;
        });
}

}  // namespace tolvane
