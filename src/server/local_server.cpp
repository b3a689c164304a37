#include "server/local_server.hpp"

#include <fcntl.h>

#include <array>
#include <asio/post.hpp>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/connection.hpp"
#include "net/request_origin.hpp"
#include "suite/suite_appearance.hpp"

namespace tolvane {

const std::string appURL = "http://127.0.0.1:8766";

namespace {

// Static files are small; a bound keeps a stray huge file from exhausting memory.
constexpr std::size_t staticFileLimit = 64 * 1024 * 1024;

}  // namespace

struct LocalServer::ReadState {
    std::shared_ptr<Connection> connection;
    std::string accumulated;
    FraymarkRequestFraming::Scanner framing;
    bool local = true;
    // Disarms the LAN deadline once the request is complete (empty on loopback).
    std::function<void()> disarmDeadline;
    std::array<char, 8192> chunk;
};

std::shared_ptr<LocalServer> LocalServer::create(std::filesystem::path root,
                                                 ServerComponents components, ServerConfig config) {
    return std::shared_ptr<LocalServer>(
        new LocalServer(std::move(root), std::move(components), std::move(config)));
}

LocalServer::LocalServer(std::filesystem::path root, ServerComponents components,
                         ServerConfig config)
    : queue_(std::make_unique<SerialQueue>("fraymark.http")),
      root_(std::move(root)),
      components_(std::move(components)),
      config_(std::move(config)),
      lanConnections_(config_.lanLimit) {
    if (!config_.mainQueue) config_.mainQueue = std::make_shared<LoopMainQueue>();
}

LocalServer::~LocalServer() {
    auto closeAll = [this] {
        std::error_code ignored;
        if (listener_) listener_->close(ignored);
        if (lanListener_) lanListener_->close(ignored);
        listener_.reset();
        lanListener_.reset();
        if (config_.advertiser) config_.advertiser->withdraw();
        auto open = std::move(open_);
        for (const auto& entry : open) entry.second->cancel();
    };
    if (queue_->onQueue()) {
        // The last reference went away inside one of the queue's own handlers: the queue's
        // thread cannot join itself, so it is left running for the rest of the process.
        closeAll();
        (void)queue_.release();
    } else {
        queue_->sync(closeAll);
        queue_.reset();
    }
}

const LocalServer::Assets& LocalServer::staticFiles() {
    static const Assets assets = [] {
        Assets a;
        a["/"] = {"index.html", "text/html"};
        a["/index.html"] = {"index.html", "text/html"};
        a["/header-mark.png"] = {"header-mark.png", "image/png"};
        a["/player-window-icon.png"] = {"player-window-icon.png", "image/png"};
        a["/style.css"] = {"style.css", "text/css"};
        for (const char* script : {"portable.js",
                                   "adventure-handoff.js",
                                   "app.js",
                                   "dice-shapes.js",
                                   "logic.js",
                                   "health.js",
                                   "tactics.js",
                                   "ai-access.js",
                                   "narration.js",
                                   "voice-entry.js",
                                   "voice-capture.js",
                                   "voice-worklet.js",
                                   "quick-actions.js",
                                   "combat.js",
                                   "combat-log.js",
                                   "fight-recap.js",
                                   "dice-replay.js",
                                   "suite-appearance.js",
                                   "dice3d.js",
                                   "phone-view.js",
                                   "party-roster.js",
                                   "phone-devices.js",
                                   "dravell-pairing.js",
                                   "qr-code.js"}) {
            a[std::string("/") + script] = {script, "text/javascript"};
        }
        return a;
    }();
    return assets;
}

void LocalServer::start(std::function<void()> onReady, std::function<void(std::string)> onError) {
    onReady_ = std::move(onReady);
    onError_ = std::move(onError);

    // 1. The loopback listener. Only a socket that cannot be made at all is a creation failure;
    // an address that cannot be bound is reported later, like any listener failure.
    std::error_code ec;
    auto address = asio::ip::make_address(config_.loopbackAddress, ec);
    if (ec) return onError_(ec.message());
    asio::ip::tcp::endpoint endpoint(address, config_.loopbackPort);
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(queue_->context());
    acceptor->open(endpoint.protocol(), ec);
    if (ec) return onError_(ec.message());
    closeOnExec(acceptor->native_handle());
    listener_ = std::move(acceptor);

    // 2. Bind and listen on the queue; report ready or failed through the main queue.
    std::weak_ptr<LocalServer> weak = shared_from_this();
    queue_->post([weak, endpoint] {
        auto self = weak.lock();
        if (!self || !self->listener_) return;
        std::error_code ec;
        // A restart right after a quit must bind again while old connections sit in TIME_WAIT.
        self->listener_->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) self->listener_->bind(endpoint, ec);
        if (!ec) self->listener_->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            self->config_.mainQueue->post(
                [onError = self->onError_, text = ec.message()] { onError(text); });
            return;
        }
        self->boundLoopbackPort_ = self->listener_->local_endpoint(ec).port();
        self->config_.mainQueue->post([onReady = self->onReady_] { onReady(); });
        if (self->components_.announce) self->components_.announce();
        self->acceptLoopback();
    });

    // 3. The LAN listener.
    if (auto failure = startLanListener()) return onError_(*failure);

    // 4. Device sharing resumes if it was left on.
    if (components_.startDisplayIfSaved) components_.startDisplayIfSaved();
}

void LocalServer::stop() {
    queue_->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        std::error_code ignored;
        if (self->listener_) self->listener_->close(ignored);
        if (self->lanListener_) self->lanListener_->close(ignored);
        if (self->config_.advertiser) self->config_.advertiser->withdraw();
    });
    if (components_.shutdownDisplay) components_.shutdownDisplay();
}

void LocalServer::cancelLoopbackListener() {
    queue_->post([weak = weak_from_this()] {
        auto self = weak.lock();
        std::error_code ignored;
        if (self && self->listener_) self->listener_->close(ignored);
    });
}

void LocalServer::cancelLanListener() {
    queue_->post([weak = weak_from_this()] {
        auto self = weak.lock();
        std::error_code ignored;
        if (self && self->lanListener_) self->lanListener_->close(ignored);
    });
}

void LocalServer::shutdownDisplayHost() {
    if (components_.shutdownDisplay) components_.shutdownDisplay();
}

void LocalServer::acceptLoopback() {
    if (!listener_ || !listener_->is_open()) return;
    listener_->async_accept(
        [weak = weak_from_this()](std::error_code ec, asio::ip::tcp::socket socket) {
            auto self = weak.lock();
            if (!self) return;
            if (!ec) closeOnExec(socket.native_handle());
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                // Out of descriptors or a transient error: wait a little instead of spinning.
                log::line("[Fraymark] loopback accept failed: " + ec.message());
                auto timer = std::make_shared<asio::steady_timer>(self->queue_->context());
                timer->expires_after(std::chrono::milliseconds(100));
                timer->async_wait([weak, timer](std::error_code) {
                    if (auto self = weak.lock()) self->acceptLoopback();
                });
                return;
            }
            auto connection = std::make_shared<Connection>(std::move(socket));
            self->track(connection);
            self->beginReading(connection, true);
            self->acceptLoopback();
        });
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

void LocalServer::beginReading(std::shared_ptr<Connection> connection, bool local,
                               std::function<void()> disarmDeadline) {
    auto state = std::make_shared<ReadState>();
    state->connection = std::move(connection);
    state->local = local;
    state->disarmDeadline = std::move(disarmDeadline);
    receive(std::move(state));
}

void LocalServer::receive(std::shared_ptr<ReadState> state) {
    auto& socket = state->connection->socket();
    socket.async_read_some(asio::buffer(state->chunk),
                           [weak = weak_from_this(), state](std::error_code ec, std::size_t count) {
                               auto self = weak.lock();
                               if (!self) return state->connection->cancel();
                               // Cut meanwhile (the LAN deadline): bytes that were already read go
                               // nowhere.
                               if (state->connection->finishing()) return;
                               state->accumulated.append(state->chunk.data(), count);
                               if (state->accumulated.size() > FraymarkRequestFraming::requestLimit)
                                   return state->connection->cancel();
                               // End of stream only means that the peer has finished sending.
                               const bool finished = ec == asio::error::eof;
                               if (ec && !finished) return state->connection->cancel();
                               auto verdict = state->framing.scan(state->accumulated);
                               using Outcome = FraymarkRequestFraming::Outcome;
                               if (verdict.outcome == Outcome::incomplete && !finished)
                                   return self->receive(state);
                               if (verdict.outcome != Outcome::complete)
                                   return state->connection->cancel();
                               if (state->disarmDeadline) state->disarmDeadline();
                               auto request = parseRequest(state->accumulated, verdict.bodyStart,
                                                           verdict.declaredLength, state->local);
                               if (!request) return state->connection->cancel();
                               self->respond(state->connection, std::move(*request));
                           });
}

std::optional<Request> parseRequest(std::string_view bytes, std::size_t bodyStart,
                                    std::size_t bodyLength, bool local) {
    const std::size_t headEnd = bodyStart >= 4 ? bodyStart - 4 : 0;
    const std::string head = text::decodeUtf8Lossy(bytes.substr(0, headEnd));
    std::string_view rest = head;

    auto nextLine = [&rest]() {
        std::size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        return line;
    };
    const bool hasHeaders = head.find("\r\n") != std::string::npos;
    std::string_view requestLine = nextLine();

    // Request line: pieces separated by runs of single spaces; exactly three.
    std::vector<std::string_view> pieces;
    for (std::size_t i = 0; i < requestLine.size();) {
        if (requestLine[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t end = requestLine.find(' ', i);
        if (end == std::string_view::npos) end = requestLine.size();
        pieces.push_back(requestLine.substr(i, end - i));
        if (pieces.size() > 3) return std::nullopt;
        i = end;
    }
    if (pieces.size() != 3) return std::nullopt;

    Request request;
    request.local = local;
    request.method = std::string(pieces[0]);
    request.path = std::string(pieces[1].substr(0, pieces[1].find('?')));

    while (hasHeaders) {
        std::string_view line = nextLine();
        request.headerLines.emplace_back(line);
        std::size_t nameStart = line.find_first_not_of(':');
        if (nameStart != std::string_view::npos) {
            std::size_t colon = line.find(':', nameStart);
            if (colon != std::string_view::npos && colon + 1 < line.size()) {
                request.headers[text::asciiLower(line.substr(nameStart, colon - nameStart))] =
                    std::string(text::trimSpaces(line.substr(colon + 1)));
            }
        }
        if (rest.empty()) break;
    }
    // The body is exactly the declared length; bytes beyond it are not part of this request.
    request.body = std::string(bytes.substr(std::min(bodyStart, bytes.size()), bodyLength));
    return request;
}

std::string_view reasonPhrase(ReasonTable table, int status) {
    struct Row {
        int status;
        std::string_view phrase;
        bool settings, party, encounter, phone, sendJSON;
    };
    static constexpr Row rows[] = {
        {200, "OK", true, true, true, true, true},
        {202, "Accepted", false, true, true, true, false},
        {400, "Bad Request", true, true, true, true, true},
        {401, "Unauthorized", false, false, false, true, true},
        {403, "Forbidden", true, true, true, true, true},
        {404, "Not Found", true, true, true, true, true},
        {409, "Conflict", true, true, true, true, true},
        {413, "Payload Too Large", false, false, false, false, true},
        {429, "Too Many Requests", false, false, false, true, true},
        {502, "Bad Gateway", false, false, false, false, true},
        {503, "Service Unavailable", true, false, true, true, true},
    };
    for (const auto& row : rows) {
        if (row.status != status) continue;
        bool listed = false;
        switch (table) {
            case ReasonTable::settings:
                listed = row.settings;
                break;
            case ReasonTable::party:
                listed = row.party;
                break;
            case ReasonTable::encounter:
                listed = row.encounter;
                break;
            case ReasonTable::phone:
                listed = row.phone;
                break;
            case ReasonTable::sendJSON:
                listed = row.sendJSON;
                break;
        }
        return listed ? row.phrase : "Error";
    }
    return "Error";
}

std::string responseBytes(std::string_view statusText, std::string_view type, std::string_view body,
                          bool omitBody) {
    std::string out;
    out.reserve(160 + (omitBody ? 0 : body.size()));
    out += "HTTP/1.1 ";
    out += statusText;
    out += "\r\nContent-Type: ";
    out += type;
    out += "; charset=utf-8\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (!omitBody) out += body;
    return out;
}

std::string jsonResponseBytes(ReasonTable table, int status, const Json& value, bool omitBody) {
    std::string statusText = std::to_string(status);
    statusText += ' ';
    statusText += reasonPhrase(table, status);
    return responseBytes(statusText, "application/json", json::write(value), omitBody);
}

void LocalServer::send(const std::shared_ptr<Connection>& connection, std::string_view statusText,
                       std::string_view type, std::string_view body, std::string_view method) {
    connection->sendAndClose(
        responseBytes(statusText, type, body, method == "HEAD" || method == "OPTIONS"));
}

void LocalServer::sendJSON(const std::shared_ptr<Connection>& connection, int status,
                           const Json& value) {
    connection->sendAndClose(jsonResponseBytes(ReasonTable::sendJSON, status, value));
}

std::shared_ptr<AsyncRoutes> LocalServer::fights() {
    if (!fightsMade_) {
        fightsMade_ = true;
        if (components_.makeFights) fights_ = components_.makeFights();
    }
    return fights_;
}

void LocalServer::respond(const std::shared_ptr<Connection>& connection, Request request) {
    const auto& method = request.method;
    const auto& path = request.path;

    // Gate of the listener the request came through.
    if (request.local) {
        if (RequestOrigin::hostRefused(path, request.headers)) {
            return sendJSON(connection, 404, Json{{"error", "Not found."}});
        }
    } else if (lanRefused(connection, request)) {
        return;
    }

    // 1. OPTIONS
    if (method == "OPTIONS") return send(connection, "204 No Content", "text/plain", "", method);

    // 2. The appearance answer (loopback only).
    if (request.local && (method == "GET" || method == "HEAD") && path == "/api/appearance") {
        return send(connection, "200 OK", "application/json", SuiteAppearance::responseBody(),
                    method);
    }

    // 3. The display host writes its own answers.
    if (auto& display = components_.displayHost; display && display->handlesLoopback(path)) {
        return display->respondLoopback(connection, request);
    }

    // 4-6. Asynchronous components answer through a completion with sendJSON's table.
    auto asyncAnswer = [&](const std::shared_ptr<AsyncRoutes>& routes) {
        routes->handle(request, [weak = weak_from_this(), connection](Answer answer) {
            if (weak.lock()) sendJSON(connection, answer.status, answer.body);
        });
    };
    if (auto& ai = components_.ai; ai && ai->handles(path)) return asyncAnswer(ai);
    if (auto f = fights(); f && f->handles(path)) return asyncAnswer(f);
    if (auto& lyrrow = components_.lyrrow; lyrrow && lyrrow->handles(path))
        return asyncAnswer(lyrrow);

    auto answerNow = [&](ReasonTable table, const Answer& answer) {
        connection->sendAndClose(jsonResponseBytes(table, answer.status, answer.body,
                                                   method == "HEAD" || method == "OPTIONS"));
    };

    // 7. The Settings owner may answer later.
    if (auto& settings = components_.settings) {
        std::weak_ptr<Connection> weakConnection = connection;
        auto answer = settings->handle(
            request, [weak = weak_from_this(), weakConnection](std::map<int, Json> later) {
                auto self = weak.lock();
                auto connection = weakConnection.lock();
                if (!self || !connection || later.empty()) return;
                sendJSON(connection, later.begin()->first, later.begin()->second);
            });
        if (answer) {
            if (answer->status != 0) answerNow(ReasonTable::settings, *answer);
            return;
        }
    }

    // 8, 9.
    if (auto& party = components_.party) {
        if (auto answer = party->handle(request)) return answerNow(ReasonTable::party, *answer);
    }
    if (auto& encounters = components_.encounterHandoff) {
        if (auto answer = encounters->handle(request))
            return answerNow(ReasonTable::encounter, *answer);
    }

    // 10. Phone generation: the completion writes even when the server is gone.
    if (auto& generation = components_.mobileGeneration; generation && generation->handles(path)) {
        return generation->handle(request, [connection](Answer answer) {
            connection->sendAndClose(
                jsonResponseBytes(ReasonTable::phone, answer.status, answer.body));
        });
    }

    // 11.
    if (auto& mobile = components_.mobile) {
        if (auto answer = mobile->handle(request)) return answerNow(ReasonTable::phone, *answer);
    }

    // 12-14.
    if (!request.local) return send(connection, "404 Not Found", "text/plain", "Not found", method);
    if (method == "GET" || method == "HEAD") return serveStatic(connection, request);
    send(connection, "405 Method Not Allowed", "text/plain", "Method not allowed", method);
}

void LocalServer::serveStatic(const std::shared_ptr<Connection>& connection,
                              const Request& request) {
    const auto& assets = staticFiles();
    auto entry = assets.find(request.path);
    if (entry == assets.end()) {
        return send(connection, "404 Not Found", "text/plain", "Not found", request.method);
    }
    const auto& [name, type] = entry->second;
    // The path is only ever a key of the fixed table, never joined to the folder.
    auto read = files::readRegularFile(root_ / name, staticFileLimit);
    if (!read.bytes) {
        return send(connection, "404 Not Found", "text/plain", "Not found", request.method);
    }
    std::string body = std::move(*read.bytes);
    if (name == "index.html" && text::isValidUtf8(body)) body = SuiteAppearance::applyToHTML(body);
    send(connection, "200 OK", type, body, request.method);
}

}  // namespace tolvane
