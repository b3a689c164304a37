/*
 * Connects the display host's start and stop hooks to real display listeners. `hooks()` returns
 * two closures that hold this object only weakly. Start builds a fresh listener whose
 * per-connection handle reads the served host at each new connection and passes it to the host's
 * deviceConnection; the listener goes into `current_` only once it reports ready. Stop takes the
 * kept listener out under the lock and stops it outside the lock. Because the host is read per
 * connection, `serve` may come before or after a start.
 */
#include "display/display_listener_hooks.hpp"

namespace tolvane {

// The constructor is private, so std::make_shared cannot reach it; create is the only way in and
// gives the shared ownership that weak_from_this in hooks() relies on.
std::shared_ptr<FraymarkDisplayListenerHooks> FraymarkDisplayListenerHooks::create(
    std::uint16_t port, std::optional<std::string> serviceName, std::function<Options()> options) {
    return std::shared_ptr<FraymarkDisplayListenerHooks>(
        new FraymarkDisplayListenerHooks(port, std::move(serviceName), std::move(options)));
}

FraymarkDisplayListenerHooks::FraymarkDisplayListenerHooks(std::uint16_t port,
                                                           std::optional<std::string> serviceName,
                                                           std::function<Options()> options)
    : port_(port), serviceName_(std::move(serviceName)), options_(std::move(options)) {}

void FraymarkDisplayListenerHooks::serve(const std::shared_ptr<FraymarkDisplayHost>& host) {
    std::lock_guard lock(lock_);
    host_ = host;
}

std::uint16_t FraymarkDisplayListenerHooks::boundPort() {
    std::lock_guard lock(lock_);
    return current_ ? current_->boundPort() : 0;
}

FraymarkDisplayHost::Listener FraymarkDisplayListenerHooks::hooks() {
    std::weak_ptr<FraymarkDisplayListenerHooks> weak = weak_from_this();
    FraymarkDisplayHost::Listener out;
    out.start = [weak](std::function<void(bool)> completion) {
        auto self = weak.lock();
        // Once the hooks object is gone, a start answers false at once, so the caller's completion
        // still runs exactly once.
        if (!self) return completion(false);
        auto handle = [weak](const std::optional<std::string>& peer,
                             const FraymarkDeviceGuard::IPv6List& hostAddresses) {
            std::weak_ptr<FraymarkDisplayHost> host;
            // The host slot is read under the lock at every new connection; if the hooks object is
            // gone, an empty weak host pointer goes to deviceConnection.
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->lock_);
                host = self->host_;
            }
            return FraymarkDisplayHost::deviceConnection(host, peer, hostAddresses);
        };
        auto listener = FraymarkDisplayListener::create(self->port_, self->serviceName_,
                                                        std::move(handle), self->options_());
        // The completion captures the listener, which keeps it alive until it reports; a listener
        // that failed to start is never stored, so current_ keeps its old value.
        listener->start([weak, listener, completion = std::move(completion)](bool ok) {
            if (ok) {
                if (auto self = weak.lock()) {
                    std::lock_guard lock(self->lock_);
                    self->current_ = listener;
                }
            }
            completion(ok);
        });
    };
    out.stop = [weak] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<FraymarkDisplayListener> removed;
        {
            std::lock_guard lock(self->lock_);
            // Moving the listener out under the lock and stopping it after the lock is released
            // keeps the lock free during stop; a second stop finds the slot empty and does
            // nothing.
            removed = std::move(self->current_);
        }
        if (removed) removed->stop();
    };
    return out;
}

}  // namespace tolvane
