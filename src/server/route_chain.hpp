#pragma once
// The local server's route chain: after the gate of the listener a request came through, the
// request is offered to the program's components in a fixed order; the first that claims it
// answers, and what none claims is answered from the web folder (loopback) or with 404.
#include <filesystem>
#include <memory>

#include "net/connection.hpp"
#include "net/handler.hpp"
#include "net/lan_gate.hpp"
#include "net/reply_writer.hpp"
#include "server/local_server.hpp"

namespace tolvane {

class RouteChain {
  public:
    RouteChain(std::filesystem::path root, ServerComponents components, LanPeerSource lanPeers);

    // A request's head, before its body is read: true when the head already decides the
    // answer (the gate refuses it, no route takes it, its body is larger than the route takes,
    // which the route answers as it answers a body over its limit, or the route takes no
    // body, which is also how a route refuses from the head) and that answer is on its way.
    bool answeredFromHead(const std::shared_ptr<Connection>& connection, Request& head,
                          std::size_t declaredLength);

    // A whole request whose head has been through answeredFromHead, the gate included:
    // answered exactly once, by the chain or by the component that claims it. A handler that
    // throws is answered 500.
    void respond(const std::shared_ptr<Connection>& connection, const Request& request);

    const ServerComponents& components() const { return components_; }

  private:
    struct Exchange;
    // Each step answers (true) or passes the request on (false).
    using Step = bool (RouteChain::*)(Exchange&);
    static const Step steps[];

    bool gate(Exchange&);
    bool options(Exchange&);
    bool appearance(Exchange&);
    bool displayHost(Exchange&);
    bool aiLink(Exchange&);
    bool fightHandoff(Exchange&);
    bool voiceRelay(Exchange&);
    bool settingsOwner(Exchange&);
    bool partyHandoff(Exchange&);
    bool encounterHandoff(Exchange&);
    bool phoneLater(Exchange&);
    bool phoneSessions(Exchange&);
    bool lanNotFound(Exchange&);
    bool staticFile(Exchange&);
    bool methodNotAllowed(Exchange&);

    void run(const std::shared_ptr<Connection>& connection, const Request& request, bool gated);
    // Only inside a catch: logs what was thrown and answers 500.
    void failed(const std::shared_ptr<Connection>& connection) noexcept;
    // The judgement of the first component that claims a head, with the writer and reason
    // table of its answers; nothing when none claims it.
    struct Claim {
        BodyLimit limit;
        std::string (*write)(ReasonTable table, int status, const Json& body);
        ReasonTable table;
    };
    std::optional<Claim> claimOf(const Request& head);
    std::shared_ptr<AsyncRoutes> fights();

    const std::filesystem::path root_;
    ServerComponents components_;
    const LanPeerSource lanPeers_;
    std::shared_ptr<AsyncRoutes> fights_;
    bool fightsMade_ = false;
};

}  // namespace tolvane
