#pragma once
// The main program's HTTP/1.1 server: the loopback listener for the game master's window and
// the suite's programs, the LAN listener for players' phones, and the route chain they share.
// One request per connection; every answer closes the connection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/queues.hpp"
#include "net/connection.hpp"
#include "net/connection_budget.hpp"
#include "net/handler.hpp"
#include "net/lan_gate.hpp"
#include "net/listener.hpp"
#include "net/service_advertiser.hpp"

namespace tolvane {

class RouteChain;

// The address of the game master's page.
extern const std::string appURL;

// The components that answer requests along the route chain; a slot left empty passes the
// request on.
struct ServerComponents {
    std::shared_ptr<SelfWritingRoutes> displayHost;
    std::shared_ptr<AsyncRoutes> ai;
    // Built on first use; takes the server's link from fights to stored encounters.
    std::function<std::shared_ptr<AsyncRoutes>()> makeFights;
    std::shared_ptr<AsyncRoutes> lyrrow;
    std::shared_ptr<DeferredRoutes> settings;
    std::shared_ptr<SyncRoutes> party;
    std::shared_ptr<SyncRoutes> encounterHandoff;
    // The phone host's routes whose answer may come later: the portrait relay, and pairing,
    // unpairing, sync and hit-point changes, which wait for the session file.
    std::shared_ptr<AsyncRoutes> mobileLater;
    std::shared_ptr<SyncRoutes> mobile;
    // Asked to resume device sharing once both listeners are started.
    std::function<void()> startDisplayIfSaved;
    // Shuts the display host down when the server stops.
    std::function<void()> shutdownDisplay;
    // Told each time the loopback listener is ready (the AI link's announce), on the queue.
    std::function<void()> announce;
};

struct ServerConfig {
    std::string loopbackAddress = "127.0.0.1";
    std::uint16_t loopbackPort = 8766;  // 0 picks a free port (tests)
    std::uint16_t lanPort = 8767;
    bool lanEnabled = true;
    std::chrono::milliseconds lanDeadline{FraymarkConnectionBudget::idleTimeout};
    int lanLimit = FraymarkConnectionBudget::wifiLimit;
    std::shared_ptr<MainQueue> mainQueue;  // where onReady and onError run
    // Peer texts and host addresses of LAN connections (tests stand in foreign peers).
    LanPeerSource lanPeers;
    // Announces the LAN listener on the network; none announces nothing (tests).
    std::shared_ptr<ServiceAdvertiser> advertiser;
};

class LocalServer : public std::enable_shared_from_this<LocalServer> {
  public:
    // Binds the loopback port at once, then makes the components with `makeComponents` only
    // when the port is the server's own: a second copy of the program then loads, prunes and
    // writes none of the first one's files before it reports the port taken.
    static std::shared_ptr<LocalServer> create(std::filesystem::path root,
                                               std::function<ServerComponents()> makeComponents,
                                               ServerConfig config = {});
    // The same with components already made (tests); they are dropped when the port is taken.
    static std::shared_ptr<LocalServer> create(std::filesystem::path root,
                                               ServerComponents components = {},
                                               ServerConfig config = {});
    ~LocalServer();

    // Starts both listeners on the server's queue and asks the display host to resume sharing.
    // onReady and a taken loopback port run on the main queue; a loopback listener that cannot
    // be created is reported at once on the calling thread. Without the loopback port nothing
    // else starts.
    void start(std::function<void()> onReady, std::function<void(std::string)> onError);

    // Cancels both listeners, then shuts the display host down.
    void stop();
    // The same three steps one by one, for the windowed program's termination; any thread.
    void cancelLoopbackListener();
    void cancelLanListener();
    void shutdownDisplayHost();

    // How the LAN listener is announced on the network.
    static constexpr const char* lanServiceName = "Tolvane Fraymark";
    static constexpr const char* lanServiceType = "_dunmarrow-fraymark._tcp";

    // For tests: the ports the listeners were bound to.
    std::uint16_t boundLoopbackPort() const { return boundLoopbackPort_.load(); }
    std::uint16_t boundLanPort() const { return boundLanPort_.load(); }
    SerialQueue& queue() { return *queue_; }
    // For tests: LAN connections admitted and not yet closed.
    int openLanConnections();

  private:
    LocalServer(std::filesystem::path root, const std::function<ServerComponents()>& makeComponents,
                ServerConfig config);

    // Creates the loopback listener and binds it, on the queue; false when either failed.
    bool claimLoopback();

    void listenLoopback();
    void listenLan();
    void admitLoopback(int fd, const Listener::Endpoint& peer);
    // Refused peers and connections over the budget are closed before a byte is read.
    void admitLan(int fd, const Listener::Endpoint& peer);
    // Holds the connection until it closes; `alsoOnClosed` runs then, once.
    void track(const std::shared_ptr<Connection>& connection,
               std::function<void()> alsoOnClosed = {});
    // Reads one request and hands it to the route chain; a LAN request's head is judged first.
    void serve(const std::shared_ptr<Connection>& connection, bool local);
    void closeListeners();

    const std::shared_ptr<SerialQueue> queue_;
    ServerConfig config_;
    std::unique_ptr<RouteChain> chain_;  // made once, in the constructor
    std::function<void()> startDisplayIfSaved_;
    std::function<void()> shutdownDisplay_;
    std::function<void()> announce_;

    // Set by the constructor and start() before the queue sees them; then on the queue only.
    std::shared_ptr<Listener> loopback_;
    std::string loopbackFailure_;        // why the loopback listener could not be created
    std::error_code loopbackBindError_;  // why it could not be bound (the port is taken)
    std::shared_ptr<Listener> lan_;
    std::atomic<std::uint16_t> boundLoopbackPort_{0};
    std::atomic<std::uint16_t> boundLanPort_{0};
    std::function<void()> onReady_;
    std::function<void(std::string)> onError_;

    // Open connections, held until they close, so that an answer that arrives later (from
    // another program or another thread) still finds its connection; all closed on the queue
    // before the queue goes. On the queue only.
    std::unordered_map<const Connection*, std::shared_ptr<Connection>> open_;
    FraymarkConnectionBudget lanConnections_;
};

}  // namespace tolvane
