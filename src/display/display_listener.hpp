#pragma once
// The listener on the local network for paired player displays (port 8768), on the road the
// local server's listeners use. It knows nothing of the display routes: each connection
// carries one request; its peer is judged once, at acceptance, and `handle` gives the
// connection's reader, which is handed every chunk as it arrives and gives the reply once it
// has a verdict. The listener bounds what one device can cost: 32 open connections, 10
// seconds per connection from acceptance, reads of 8192 bytes and requests of 14344 bytes. A
// handler that throws is answered 500. After a reply given before the request was read to its
// end, the connection drains what the device still sends (at most 2 seconds), as the local
// server's connections do, so that the device reads the reply instead of a reset.
//
// Everything after start() runs on the display queue, one thread shared by every listener
// object, so the budget and each connection's buffer need no lock, and a listener started
// right after another was stopped finds the port free (its closing was queued first).
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/queues.hpp"
#include "net/connection_budget.hpp"
#include "net/device_guard.hpp"
#include "net/lan_gate.hpp"
#include "net/listener.hpp"
#include "net/service_advertiser.hpp"

namespace tolvane {

// What tests change; the defaults are the real ones.
struct FraymarkDisplayListenerOptions {
    std::chrono::milliseconds idleTimeout = FraymarkConnectionBudget::idleTimeout;
    std::chrono::milliseconds readyTimeout = std::chrono::seconds(3);
    // Announces the service while listening; none announces nothing.
    std::shared_ptr<ServiceAdvertiser> advertiser;
    LanPeerSource peers;
};

class FraymarkDisplayListener : public std::enable_shared_from_this<FraymarkDisplayListener> {
    struct Passkey {};

  public:
    // What a connection's reader makes of the bytes so far.
    struct Verdict {
        // The reply, once there is one.
        std::optional<std::string> reply;
        // The reply came before the request was read to its end (a refusal): the peer may
        // still be sending, and what it sends is drained before the connection closes.
        bool early = false;
        // The head was taken and asks to be told to send its body: "100 Continue".
        bool proceed = false;
    };
    // One connection's reader: given each chunk as it arrives, the reply once it has one.
    using Feed = std::function<Verdict(std::string_view chunk)>;
    // Makes the reader of a connection from its peer text and the host's addresses that were
    // gathered for that peer when it was judged at acceptance.
    using Handle = std::function<Feed(const std::optional<std::string>& peer,
                                      const FraymarkDeviceGuard::IPv6List& hostAddresses)>;

    static constexpr std::uint16_t defaultPort = 8768;
    static constexpr const char* bonjourType = "_tolvane-display._tcp";
    static constexpr std::chrono::seconds idleTimeout = FraymarkConnectionBudget::idleTimeout;
    static constexpr std::size_t maxRequestBytes =
        FraymarkDeviceGuard::requestLineLimit + FraymarkDeviceGuard::headerBytesLimit + 8 + 4096;
    static constexpr std::size_t readBytes = 8192;
    static constexpr std::chrono::seconds readyTimeout{3};

    using Options = FraymarkDisplayListenerOptions;

    static std::shared_ptr<FraymarkDisplayListener> create(std::uint16_t port,
                                                           std::optional<std::string> serviceName,
                                                           Handle handle, Options options = {});
    FraymarkDisplayListener(Passkey, std::uint16_t port, std::optional<std::string> serviceName,
                            Handle handle, Options options);
    ~FraymarkDisplayListener();
    FraymarkDisplayListener(const FraymarkDisplayListener&) = delete;
    FraymarkDisplayListener& operator=(const FraymarkDisplayListener&) = delete;

    // Calls the completion exactly once: true when listening, false when the socket could not
    // be made (at once, on the caller's thread), when binding failed (logged), or when the
    // listener was not ready in time. Each object is started once.
    void start(std::function<void(bool)> completion);
    // Stops listening (on the display queue). Open connections end with their reply or their
    // deadline.
    void stop();

    // The port actually bound (differs from the one asked for only when that was 0).
    std::uint16_t boundPort() const { return boundPort_.load(); }
    // Open connections right now (waits for the display queue; tests).
    int openConnections();

    // The process-wide display queue ("fraymark.display").
    static std::shared_ptr<SerialQueue> displayQueue();

  private:
    struct Start;  // the once-only end of a start

    void admit(int fd, const asio::ip::tcp::endpoint& peer);
    void closeListener();

    const std::shared_ptr<SerialQueue> queue_;
    const std::uint16_t port_;
    const std::optional<std::string> serviceName_;
    const Handle handle_;
    const Options options_;
    std::atomic<std::uint16_t> boundPort_{0};

    // On the queue only.
    std::shared_ptr<Listener> listener_;
    FraymarkConnectionBudget connections_;
    bool advertised_ = false;
};

}  // namespace tolvane
