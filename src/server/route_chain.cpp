#include "server/route_chain.hpp"

#include <atomic>

#include "core/log.hpp"
#include "net/reply_writer.hpp"
#include "net/request_origin.hpp"
#include "server/static_files.hpp"
#include "suite/suite_appearance.hpp"

namespace tolvane {

namespace {

const Json& internalError() {
    // Never destroyed: a component's last hold on an answer may go on any thread at exit.
    static const Json& body = *new Json{{"error", "Internal error."}};
    return body;
}

// A body over one of the program's own bounds, where the route names no answer of its own.
const Json& requestTooLarge() {
    static const Json& body = *new Json{{"error", "Request too large."}};
    return body;
}

// The one answer a component gives later, from any thread, through copies of a completion. A
// request whose completion is dropped unanswered (what the component ran on another thread
// threw) is answered as a failed handler's, instead of waiting for the connection's deadline.
class LaterAnswer {
  public:
    using Write = std::string (*)(ReasonTable table, int status, const Json& body);

    LaterAnswer(const std::shared_ptr<Connection>& connection, ReasonTable table, Write write)
        : connection_(connection), table_(table), write_(write) {}
    // Nothing leaves a destructor: a 500 that cannot be written (no memory for it) closes the
    // connection instead, and one that cannot even be closed is left to its deadline.
    ~LaterAnswer() {
        if (answered_.load()) return;
        try {
            send(500, internalError());
        } catch (...) {
            log::failed("[Fraymark] answering a dropped request");
            try {
                if (auto connection = connection_.lock()) connection->cancel();
            } catch (...) {
            }
        }
    }
    LaterAnswer(const LaterAnswer&) = delete;
    LaterAnswer& operator=(const LaterAnswer&) = delete;

    // The connection keeps the first answer only; one already closed is not written to. An
    // answer that could not be written leaves the 500 to the destructor.
    void send(int status, const Json& body) {
        if (auto connection = connection_.lock()) connection->send(write_(table_, status, body));
        answered_.store(true);
    }

  private:
    const std::weak_ptr<Connection> connection_;
    const ReasonTable table_;
    const Write write_;
    std::atomic<bool> answered_{false};
};

std::string writeJSON(ReasonTable table, int status, const Json& body) {
    return ReplyWriter::json(table, status, body);
}

std::string writeJSONHead(ReasonTable table, int status, const Json& body) {
    return ReplyWriter::json(table, status, body, true);
}

std::string writeLAN(ReasonTable, int status, const Json& body) {
    return ReplyWriter::lan(status, body);
}

}  // namespace

struct RouteChain::Exchange {
    const std::shared_ptr<Connection>& connection;
    const Request& request;
    bool gated = false;

    // The router's own writer leaves the body out for HEAD and OPTIONS.
    bool omitBody() const { return request.method == "HEAD" || request.method == "OPTIONS"; }
    void send(std::string_view statusText, std::string_view type, std::string_view body) const {
        connection->send(ReplyWriter::text(statusText, type, body, omitBody()));
    }
    void answerNow(ReasonTable table, const Answer& answer) const {
        connection->send(ReplyWriter::json(table, answer.status, answer.body, omitBody()));
    }
    // Answers that come through a completion, from any thread, carry their body, unless the
    // route answers as the router's own writer does (`asRouter`), which leaves it out for
    // HEAD and OPTIONS.
    Completion later(ReasonTable table, bool asRouter = false) const {
        return [answer = std::make_shared<LaterAnswer>(
                    connection, table, asRouter && omitBody() ? &writeJSONHead : &writeJSON)](
                   Answer given) { answer->send(given.status, given.body); };
    }
};

namespace {

void sendJSON(const std::shared_ptr<Connection>& connection, int status, const Json& value) {
    connection->send(ReplyWriter::json(ReasonTable::sendJSON, status, value));
}

}  // namespace

const RouteChain::Step RouteChain::steps[] = {
    &RouteChain::gate,
    &RouteChain::options,
    &RouteChain::appearance,
    &RouteChain::displayHost,
    &RouteChain::aiLink,
    &RouteChain::fightHandoff,
    &RouteChain::voiceRelay,
    &RouteChain::settingsOwner,
    &RouteChain::partyHandoff,
    &RouteChain::encounterHandoff,
    &RouteChain::phoneLater,
    &RouteChain::phoneSessions,
    &RouteChain::lanNotFound,
    &RouteChain::staticFile,
    &RouteChain::methodNotAllowed,
};

RouteChain::RouteChain(std::filesystem::path root, ServerComponents components,
                       LanPeerSource lanPeers)
    : root_(std::move(root)), components_(std::move(components)), lanPeers_(std::move(lanPeers)) {}

void RouteChain::respond(const std::shared_ptr<Connection>& connection, const Request& request) {
    run(connection, request, true);
}

bool RouteChain::answeredFromHead(const std::shared_ptr<Connection>& connection, Request& head,
                                  std::size_t declaredLength) {
    Exchange exchange{connection, head};
    try {
        if (gate(exchange) || options(exchange)) return true;
        const auto claim = claimOf(head);
        if (!claim && !head.local) return lanNotFound(exchange);
        // On loopback what no component claims is a static file or a wrong method: no body.
        const BodyLimit limit = claim ? claim->limit : BodyLimit(0);
        // A route that takes no body answers from the head alone, as it would whatever body
        // came: the bytes that came with the head are not looked at, nor is the rest read.
        if (limit.bytes == 0 && declaredLength > 0) {
            head.body.clear();
            run(connection, head, true);
            return true;
        }
        if (declaredLength > limit.bytes) {
            if (limit.tooLarge) {
                const Answer refused = limit.tooLarge();
                connection->send(claim->write(claim->table, refused.status, refused.body));
            } else {
                sendJSON(connection, 413, requestTooLarge());
            }
            return true;
        }
        return false;
    } catch (...) {
        failed(connection);
        return true;
    }
}

void RouteChain::run(const std::shared_ptr<Connection>& connection, const Request& request,
                     bool gated) {
    Exchange exchange{connection, request, gated};
    try {
        for (Step step : steps) {
            if ((this->*step)(exchange)) return;
        }
    } catch (...) {
        failed(connection);
    }
}

void RouteChain::failed(const std::shared_ptr<Connection>& connection) noexcept {
    log::failed("[Fraymark] a request handler");
    // Whatever was answered already stands; otherwise the peer learns that the request failed,
    // or, when not even that can be written, sees the connection close.
    try {
        sendJSON(connection, 500, internalError());
    } catch (...) {
        try {
            connection->cancel();
        } catch (...) {
        }
    }
}

std::optional<RouteChain::Claim> RouteChain::claimOf(const Request& head) {
    // In the chain's order; the first component that claims the head judges it, and its
    // refusal is written as its answers are.
    const auto& c = components_;
    std::optional<BodyLimit> limit;
    auto claims = [&](const auto& routes) {
        if (routes) limit = routes->bodyLimit(head);
        return limit.has_value();
    };
    auto claim = [&](LaterAnswer::Write write, ReasonTable table) {
        return std::optional<Claim>(Claim{*limit, write, table});
    };
    if (claims(c.displayHost)) return claim(&writeLAN, ReasonTable::sendJSON);
    if (claims(c.ai) || claims(fights()) || claims(c.lyrrow))
        return claim(&writeJSON, ReasonTable::sendJSON);
    if (claims(c.settings)) return claim(&writeJSON, ReasonTable::settings);
    if (claims(c.party)) return claim(&writeJSON, ReasonTable::party);
    if (claims(c.encounterHandoff)) return claim(&writeJSON, ReasonTable::encounter);
    if (claims(c.mobileLater) || claims(c.mobile)) return claim(&writeJSON, ReasonTable::phone);
    return std::nullopt;
}

std::shared_ptr<AsyncRoutes> RouteChain::fights() {
    if (!fightsMade_) {
        fightsMade_ = true;
        if (components_.makeFights) fights_ = components_.makeFights();
    }
    return fights_;
}

// ---- The steps, in the order of the chain ----

bool RouteChain::gate(Exchange& x) {
    if (x.gated) return false;
    x.gated = true;
    if (!x.request.local)
        return FraymarkLANGate::refused(x.connection, x.request.headerLines, lanPeers_);
    if (!RequestOrigin::hostRefused(x.request.path, x.request.headers)) return false;
    sendJSON(x.connection, 404, Json{{"error", "Not found."}});
    return true;
}

bool RouteChain::options(Exchange& x) {
    if (x.request.method != "OPTIONS") return false;
    x.send("204 No Content", "text/plain", "");
    return true;
}

bool RouteChain::appearance(Exchange& x) {
    const auto& r = x.request;
    if (!r.local || (r.method != "GET" && r.method != "HEAD") || r.path != "/api/appearance") {
        return false;
    }
    x.send("200 OK", "application/json", SuiteAppearance::responseBody());
    return true;
}

bool RouteChain::displayHost(Exchange& x) {
    const auto& display = components_.displayHost;
    if (!display || !display->handlesLoopback(x.request.path)) return false;
    // The display host's answers use the LAN writer, nosniff included, on both listeners.
    display->respondLoopback(x.request, [answer = std::make_shared<LaterAnswer>(
                                             x.connection, ReasonTable::sendJSON, &writeLAN)](
                                            int status, Json body) { answer->send(status, body); });
    return true;
}

bool RouteChain::aiLink(Exchange& x) {
    const auto& ai = components_.ai;
    if (!ai || !ai->handles(x.request.path)) return false;
    ai->handle(x.request, x.later(ReasonTable::sendJSON));
    return true;
}

bool RouteChain::fightHandoff(Exchange& x) {
    const auto f = fights();
    if (!f || !f->handles(x.request.path)) return false;
    f->handle(x.request, x.later(ReasonTable::sendJSON));
    return true;
}

bool RouteChain::voiceRelay(Exchange& x) {
    const auto& lyrrow = components_.lyrrow;
    if (!lyrrow || !lyrrow->handles(x.request.path)) return false;
    lyrrow->handle(x.request, x.later(ReasonTable::sendJSON));
    return true;
}

bool RouteChain::settingsOwner(Exchange& x) {
    const auto& settings = components_.settings;
    if (!settings) return false;
    auto answer = settings->handle(
        x.request, [weak = std::weak_ptr<Connection>(x.connection)](std::map<int, Json> later) {
            auto connection = weak.lock();
            if (!connection || later.empty()) return;
            sendJSON(connection, later.begin()->first, later.begin()->second);
        });
    if (!answer) return false;
    // Status 0: the answer comes later through the completion.
    if (answer->status != 0) x.answerNow(ReasonTable::settings, *answer);
    return true;
}

bool RouteChain::partyHandoff(Exchange& x) {
    const auto& party = components_.party;
    if (!party) return false;
    auto answer = party->handle(x.request);
    if (!answer) return false;
    x.answerNow(ReasonTable::party, *answer);
    return true;
}

bool RouteChain::encounterHandoff(Exchange& x) {
    const auto& encounters = components_.encounterHandoff;
    if (!encounters) return false;
    auto answer = encounters->handle(x.request);
    if (!answer) return false;
    x.answerNow(ReasonTable::encounter, *answer);
    return true;
}

bool RouteChain::phoneLater(Exchange& x) {
    const auto& later = components_.mobileLater;
    if (!later || !later->handles(x.request.path)) return false;
    // The session routes that wait for the session file answer as the router does; the
    // portrait relay's answers always carry their body.
    later->handle(x.request,
                  x.later(ReasonTable::phone, !x.request.path.starts_with("/mobile/generation/")));
    return true;
}

bool RouteChain::phoneSessions(Exchange& x) {
    const auto& mobile = components_.mobile;
    if (!mobile) return false;
    auto answer = mobile->handle(x.request);
    if (!answer) return false;
    x.answerNow(ReasonTable::phone, *answer);
    return true;
}

bool RouteChain::lanNotFound(Exchange& x) {
    if (x.request.local) return false;
    x.send("404 Not Found", "text/plain", "Not found");
    return true;
}

bool RouteChain::staticFile(Exchange& x) {
    if (x.request.method != "GET" && x.request.method != "HEAD") return false;
    auto file = StaticFiles::read(root_, x.request.path);
    if (!file) {
        x.send("404 Not Found", "text/plain", "Not found");
    } else {
        x.send("200 OK", file->type, file->bytes);
    }
    return true;
}

bool RouteChain::methodNotAllowed(Exchange& x) {
    x.send("405 Method Not Allowed", "text/plain", "Method not allowed");
    return true;
}

}  // namespace tolvane
