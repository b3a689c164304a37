#pragma once
// The main program's HTTP/1.1 server: the loopback listener for the game master's window and
// the suite's programs, the LAN listener for players' phones, and the fixed route chain.
// One request per connection; every answer closes the connection.
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/queues.hpp"
#include "net/connection_budget.hpp"
#include "net/handler.hpp"
#include "net/lan_gate.hpp"
#include "net/request_framing.hpp"
#include "net/service_advertiser.hpp"

namespace tolvane {

class Connection;

// Marks a socket close-on-exec, so that processes the program starts do not inherit it.
void closeOnExec(int fd);

// The address of the game master's page.
extern const std::string appURL;

// The components that answer requests along the route chain; a slot left empty passes the
// request on.
struct ServerComponents {
    std::shared_ptr<SelfWritingRoutes> displayHost;  // slot 3
    std::shared_ptr<AsyncRoutes> ai;                 // slot 4
    // slot 5: built on first use; takes the server's link from fights to stored encounters.
    std::function<std::shared_ptr<AsyncRoutes>()> makeFights;
    std::shared_ptr<AsyncRoutes> lyrrow;            // slot 6
    std::shared_ptr<DeferredRoutes> settings;       // slot 7
    std::shared_ptr<SyncRoutes> party;              // slot 8
    std::shared_ptr<SyncRoutes> encounterHandoff;   // slot 9
    std::shared_ptr<AsyncRoutes> mobileGeneration;  // slot 10
    std::shared_ptr<SyncRoutes> mobile;             // slot 11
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

// Reason-phrase tables; a status missing from the table in use gets "Error".
enum class ReasonTable { settings, party, encounter, phone, sendJSON };
std::string_view reasonPhrase(ReasonTable table, int status);

// The parsed request line and head, or nothing when the request line is not three pieces.
std::optional<Request> parseRequest(std::string_view bytes, std::size_t bodyStart,
                                    std::size_t bodyLength, bool local);

// The bytes of one answer: the common head and, unless `omitBody`, the body.
std::string responseBytes(std::string_view statusText, std::string_view type, std::string_view body,
                          bool omitBody);
std::string jsonResponseBytes(ReasonTable table, int status, const Json& value,
                              bool omitBody = false);

class LocalServer : public std::enable_shared_from_this<LocalServer> {
  public:
    using Assets = std::map<std::string, std::pair<std::string, std::string>>;

    static std::shared_ptr<LocalServer> create(std::filesystem::path root,
                                               ServerComponents components = {},
                                               ServerConfig config = {});
    ~LocalServer();

    // Creates and starts both listeners on the server's queue and asks the display host to
    // resume sharing. onReady and a later listener failure run on the main queue; a listener
    // that cannot be created is reported at once on the calling thread.
    void start(std::function<void()> onReady, std::function<void(std::string)> onError);

    // Cancels both listeners, then shuts the display host down.
    void stop();
    // The same three steps one by one, for the windowed program's termination; any thread.
    void cancelLoopbackListener();
    void cancelLanListener();
    void shutdownDisplayHost();

    static const Assets& staticFiles();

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
    LocalServer(std::filesystem::path root, ServerComponents components, ServerConfig config);

    struct ReadState;
    void acceptLoopback();
    // Creates and starts the LAN listener; the text of the failure when it cannot be created.
    std::optional<std::string> startLanListener();
    void acceptLan();
    // Screens a new LAN connection (peer rule, budget), gives it its deadline and reads it.
    void accept(asio::ip::tcp::socket socket, bool local);
    // The LAN gate: true when it has refused the request (and written the refusal).
    bool lanRefused(const std::shared_ptr<Connection>& connection, const Request& request);
    void beginReading(std::shared_ptr<Connection> connection, bool local,
                      std::function<void()> disarmDeadline = {});
    void receive(std::shared_ptr<ReadState> state);
    // Holds the connection until it closes; `alsoOnClosed` runs then, once.
    void track(const std::shared_ptr<Connection>& connection,
               std::function<void()> alsoOnClosed = {});

    void respond(const std::shared_ptr<Connection>& connection, Request request);
    void serveStatic(const std::shared_ptr<Connection>& connection, const Request& request);
    void send(const std::shared_ptr<Connection>& connection, std::string_view statusText,
              std::string_view type, std::string_view body, std::string_view method);
    static void sendJSON(const std::shared_ptr<Connection>& connection, int status,
                         const Json& value);
    std::shared_ptr<AsyncRoutes> fights();

    std::unique_ptr<SerialQueue> queue_;
    std::filesystem::path root_;
    ServerComponents components_;
    ServerConfig config_;
    std::shared_ptr<AsyncRoutes> fights_;
    bool fightsMade_ = false;

    std::unique_ptr<asio::ip::tcp::acceptor> listener_;
    std::unique_ptr<asio::ip::tcp::acceptor> lanListener_;
    std::atomic<std::uint16_t> boundLoopbackPort_{0};
    std::atomic<std::uint16_t> boundLanPort_{0};
    std::function<void()> onReady_;
    std::function<void(std::string)> onError_;

    // Open connections, held until they close, so that an answer that arrives later (from
    // another program or another thread) still finds its connection.
    std::unordered_map<const Connection*, std::shared_ptr<Connection>> open_;
    // LAN connections admitted and not yet closed (only on the queue).
    FraymarkConnectionBudget lanConnections_;
};

}  // namespace tolvane
