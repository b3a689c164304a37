/*
 * Runs a real local server on loopback sockets and checks how it routes each request to fake
 * components, how it formats replies, how it drops malformed or partial requests, and how
 * completions behave when they come late, from other threads or after the server is gone. The
 * fakes record or hold what they are given under their own mutex, so a test can read that state
 * after the exchange. Components wires the fakes into ServerComponents. Each test builds raw
 * requests with req, sends them through exchange or a Client, and reads the bytes back with
 * parseReply. The Server tests also cover throwing handlers and completions, socket flags, a port
 * already in use and loopback connections that have no deadline.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/http_client.hpp"
#include "net/reply_writer.hpp"
#include "server/static_files.hpp"
#include "support/eventually.hpp"
#include "support/fake_sibling.hpp"
#include "support/log_capture.hpp"
#include "support/running_server.hpp"

namespace tolvane {
namespace {

using testing::exchange;
using testing::kOwnHost;
using testing::parseReply;
using testing::RunningServer;

// Claims every path that begins with its prefix and records what it saw.
struct FakeSync : SyncRoutes {
    std::string prefix;
    Answer answer;
    std::vector<Request> seen;
    std::mutex m;
    FakeSync(std::string p, Answer a) : prefix(std::move(p)), answer(std::move(a)) {}
    // rfind(prefix, 0) can only match at position 0, so this is a prefix test. Paths outside the
    // prefix get no answer and are not recorded.
    std::optional<Answer> handle(const Request& r) override {
        // Server threads call handle while a test may read seen afterwards, so both sides lock m.
        std::lock_guard lock(m);
        if (r.path.rfind(prefix, 0) != 0) return std::nullopt;
        seen.push_back(r);
        return answer;
    }
};

// Claims paths by prefix through handles and answers its completion either inline or from a thread
// it starts. calls counts every handle call.
struct FakeAsync : AsyncRoutes {
    std::string prefix;
    Answer answer;
    // When set, handle returns before the answer is written, so the server must accept a
    // completion that runs off its own thread.
    bool answerFromAnotherThread = false;
    std::atomic<int> calls{0};
    std::mutex m;
    std::vector<std::thread> threads;
    // Must run before the fake is destroyed, because destroying a joinable std::thread calls
    // std::terminate.
    void join() {
        std::lock_guard lock(m);
        for (auto& t : threads) t.join();
        threads.clear();
    }
    FakeAsync(std::string p, Answer a) : prefix(std::move(p)), answer(std::move(a)) {}
    bool handles(std::string_view path) const override { return path.rfind(prefix, 0) == 0; }
    void handle(const Request&, Completion done) override {
        ++calls;
        if (answerFromAnotherThread) {
            std::lock_guard lock(m);
            // done and answer are captured by value because the thread outlives this call's frame.
            threads.emplace_back([done, a = answer] { done(a); });
        } else {
            done(answer);
        }
    }
};

// For the path ending in /later, keeps the completion and returns status 0.
// LateAnswersFromOtherThreadsAreWrittenOnce shows that nothing is written until the kept
// completion runs. For the path ending in /now, answers 202 at once. Other paths are declined.
struct FakeDeferred : DeferredRoutes {
    std::mutex m;
    DeferredCompletion pending;
    // The test polls this until the server has handed over a completion.
    DeferredCompletion take() {
        std::lock_guard lock(m);
        return std::move(pending);
    }
    std::optional<Answer> handle(const Request& r, DeferredCompletion later) override {
        if (r.path == "/api/settings/later") {
            std::lock_guard lock(m);
            pending = std::move(later);
            return Answer{0, nullptr};
        }
        if (r.path == "/api/settings/now") return Answer{202, Json{{"ok", true}}};
        return std::nullopt;
    }
};

// Writes its own reply through Reply. Its route-chain case has an empty expected type, so the
// header-layout checks are skipped for it.
struct FakeDisplay : SelfWritingRoutes {
    bool handlesLoopback(std::string_view path) const override { return path == "/api/devices"; }
    void respondLoopback(const Request&, Reply reply) override {
        reply(200, Json{{"s", "display"}});
    }
};

// Each fake's body carries a distinct "s" marker, so a reply shows which component answered. Some
// prefixes nest: party lies under encounters and generation under mobile. The expected bodies show
// the narrower component claiming its paths.
struct Components {
    std::shared_ptr<FakeAsync> ai =
        std::make_shared<FakeAsync>("/api/ai/", Answer{200, {{"s", "ai"}}});
    std::shared_ptr<FakeAsync> fights =
        std::make_shared<FakeAsync>("/api/ostrel/fights", Answer{502, {{"s", "f"}}});
    std::shared_ptr<FakeAsync> lyrrow =
        std::make_shared<FakeAsync>("/api/lyrrow/", Answer{200, {{"s", "l"}}});
    std::shared_ptr<FakeDeferred> settings = std::make_shared<FakeDeferred>();
    std::shared_ptr<FakeSync> party =
        std::make_shared<FakeSync>("/api/adventure/party", Answer{503, {{"s", "p"}}});
    std::shared_ptr<FakeSync> encounters =
        std::make_shared<FakeSync>("/api/adventure/", Answer{503, {{"s", "e"}}});
    std::shared_ptr<FakeAsync> generation =
        std::make_shared<FakeAsync>("/mobile/generation/", Answer{502, {{"s", "g"}}});
    std::shared_ptr<FakeSync> mobile =
        std::make_shared<FakeSync>("/mobile/", Answer{200, {{"s", "m"}}});
    // Counts calls to the makeFights factory. RouteChainAndWriters sends one fights request and
    // expects exactly 1.
    std::atomic<int> fightsMade{0};

    ServerComponents wire() {
        ServerComponents c;
        c.displayHost = std::make_shared<FakeDisplay>();
        c.ai = ai;
        // The factory captures this. Each test declares its Components before the RunningServer,
        // so the fakes are destroyed after the server.
        c.makeFights = [this] {
            ++fightsMade;
            return fights;
        };
        c.lyrrow = lyrrow;
        c.settings = settings;
        c.party = party;
        c.encounterHandoff = encounters;
        c.mobileLater = generation;
        c.mobile = mobile;
        return c;
    }
};

// Joins the request line, the header block and a blank line, then the body. Each header must end
// with its own CRLF. For example, req("GET / HTTP/1.1") gives the request line, then the kOwnHost
// block, then an empty line.
std::string req(const std::string& line, const std::string& headers = kOwnHost,
                const std::string& body = "") {
    return line + "\r\n" + headers + "\r\n" + body;
}

TEST(Router, RouteChainAndWriters) {
    // Points the appearance file at a missing path, so the /api/appearance case expects the
    // default {"appearance":"system"}.
    setenv("TOLVANE_APPEARANCE_FILE", "/nonexistent/appearance.json", 1);
    Components fakes;
    RunningServer s(fakes.wire());
    ASSERT_NE(s.port(), 0);
    EXPECT_EQ(s.readyCount, 1);

    // Each row gives a raw request, the expected status line, Content-Type and body. The edge
    // cases are these. A foreign Host on an api path gets a JSON 404. A second Host line naming
    // the server's own host is accepted. "Host :" with a space is not read as Host. A lowercase
    // method gets 405. The paths /../ and /API/ get the plain-text 404. Extra spaces in the
    // request line are accepted.
    const struct {
        std::string request;
        std::string statusLine;
        std::string type;
        std::string body;
    } cases[] = {
        {req("OPTIONS /x HTTP/1.1"), "HTTP/1.1 204 No Content", "text/plain; charset=utf-8", ""},
        {req("OPTIONS /api/x HTTP/1.1", "Host: evil\r\n"), "HTTP/1.1 404 Not Found",
         "application/json; charset=utf-8", R"({"error":"Not found."})"},
        {req("GET /api/appearance HTTP/1.1"), "HTTP/1.1 200 OK", "application/json; charset=utf-8",
         R"({"appearance":"system"})"},
        {req("GET /api/devices HTTP/1.1"), "HTTP/1.1 200 OK", "", R"({"s":"display"})"},
        {req("GET /api/ai/access HTTP/1.1"), "HTTP/1.1 200 OK", "application/json; charset=utf-8",
         R"({"s":"ai"})"},
        {req("HEAD /api/ai/access HTTP/1.1"), "HTTP/1.1 200 OK", "application/json; charset=utf-8",
         R"({"s":"ai"})"},  // answers through a completion always carry the body
        {req("POST /api/ostrel/fights HTTP/1.1"), "HTTP/1.1 502 Bad Gateway",
         "application/json; charset=utf-8", R"({"s":"f"})"},
        {req("POST /api/settings/now HTTP/1.1"), "HTTP/1.1 202 Error",
         "application/json; charset=utf-8", R"({"ok":true})"},
        {req("GET /api/adventure/party HTTP/1.1"), "HTTP/1.1 503 Error",
         "application/json; charset=utf-8", R"({"s":"p"})"},
        {req("HEAD /api/adventure/party HTTP/1.1"), "HTTP/1.1 503 Error",
         "application/json; charset=utf-8", ""},
        {req("GET /api/adventure/encounters HTTP/1.1"), "HTTP/1.1 503 Service Unavailable",
         "application/json; charset=utf-8", R"({"s":"e"})"},
        {req("POST /mobile/generation/start HTTP/1.1"), "HTTP/1.1 502 Error",
         "application/json; charset=utf-8", R"({"s":"g"})"},
        {req("GET /mobile/state?x=1 HTTP/1.1"), "HTTP/1.1 200 OK",
         "application/json; charset=utf-8", R"({"s":"m"})"},
        {req("GET /api/unclaimed HTTP/1.1"), "HTTP/1.1 404 Not Found", "text/plain; charset=utf-8",
         "Not found"},
        {req("POST / HTTP/1.1"), "HTTP/1.1 405 Method Not Allowed", "text/plain; charset=utf-8",
         "Method not allowed"},
        {req("get / HTTP/1.1"), "HTTP/1.1 405 Method Not Allowed", "text/plain; charset=utf-8",
         "Method not allowed"},
        {req("GET  /?view=player   HTTP/1.1"), "HTTP/1.1 200 OK", "text/html; charset=utf-8",
         "<html lang='en'><body>x</body></html>"},
        {req("GET /style.css HTTP/1.1", ""), "HTTP/1.1 200 OK", "text/css; charset=utf-8",
         "body{color:red}\n"},
        {req("HEAD /style.css HTTP/1.1"), "HTTP/1.1 200 OK", "text/css; charset=utf-8", ""},
        {req("GET /header-mark.png HTTP/1.1"), "HTTP/1.1 200 OK", "image/png; charset=utf-8",
         std::string("\x89PNG\r\n\x1a\n\0\x01", 10)},
        {req("GET /app.js HTTP/1.1"), "HTTP/1.1 404 Not Found", "text/plain; charset=utf-8",
         "Not found"},
        {req("GET /../index.html HTTP/1.1"), "HTTP/1.1 404 Not Found", "text/plain; charset=utf-8",
         "Not found"},
        {req("GET /API/x HTTP/1.1", "Host: evil\r\n"), "HTTP/1.1 404 Not Found",
         "text/plain; charset=utf-8", "Not found"},
        {req("GET /api/ai/access HTTP/1.1", "Host: evil\r\nHost: 127.0.0.1:8766\r\n"),
         "HTTP/1.1 200 OK", "application/json; charset=utf-8", R"({"s":"ai"})"},
        {req("GET /api/ai/access HTTP/1.1", "Host : 127.0.0.1:8766\r\n"), "HTTP/1.1 404 Not Found",
         "application/json; charset=utf-8", R"({"error":"Not found."})"},
    };
    // Every reply must close the connection. Where a type is given, there must be exactly four
    // headers, in the order Content-Type, Content-Length, Cache-Control, Connection, which matches
    // the layout ReasonTables checks.
    for (const auto& c : cases) {
        auto raw = exchange(s.port(), c.request);
        EXPECT_TRUE(raw.closed) << c.request;
        auto reply = parseReply(raw.bytes);
        EXPECT_EQ(reply.statusLine, c.statusLine) << c.request;
        if (!c.type.empty()) {
            EXPECT_EQ(reply.header("Content-Type"), c.type) << c.request;
            ASSERT_EQ(reply.headers.size(), 4u) << c.request;
            EXPECT_EQ(reply.headers[2].first + ": " + reply.headers[2].second,
                      "Cache-Control: no-store");
            EXPECT_EQ(reply.headers[3].first + ": " + reply.headers[3].second, "Connection: close");
        }
        EXPECT_EQ(reply.body, c.body) << c.request;
    }
    // HEAD states the length of the body it leaves out.
    EXPECT_EQ(s.get(req("HEAD /style.css HTTP/1.1")).header("Content-Length"), "16");
    EXPECT_EQ(s.get(req("OPTIONS / HTTP/1.1")).header("Content-Length"), "0");
    EXPECT_EQ(fakes.fightsMade.load(), 1);
}

// The cases are a space inside the path, a missing version, tabs in place of spaces, an empty
// request line and two Content-Length headers. Each one is closed with zero bytes written.
TEST(Router, MalformedRequestsAreDroppedWithoutAnAnswer) {
    RunningServer s;
    const std::string cases[] = {
        "GET /a b HTTP/1.1\r\n\r\n",
        "GET /\r\n\r\n",
        "GET\t/\tHTTP/1.1\r\n\r\n",
        "\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n123456",
    };
    for (const auto& c : cases) {
        auto raw = exchange(s.port(), c);
        EXPECT_TRUE(raw.closed) << c;
        EXPECT_EQ(raw.bytes, "") << c;
    }
    // Half-closed before the head is complete: no answer.
    auto partial = testing::exchange(s.port(), std::vector<std::string>{"GET / HTTP/1.1\r\n"},
                                     std::chrono::seconds(5), true);
    // The head was never finished when the client half-closed, so the server writes nothing.
    EXPECT_TRUE(partial.closed);
    EXPECT_EQ(partial.bytes, "");
}

// A complete request followed by a half-close is still answered.
TEST(Router, HalfCloseAfterACompleteRequestStillGetsTheAnswer) {
    RunningServer s;
    auto raw = testing::exchange(s.port(), std::vector<std::string>{req("GET /style.css HTTP/1.1")},
                                 std::chrono::seconds(5), true);
    EXPECT_EQ(parseReply(raw.bytes).statusLine, "HTTP/1.1 200 OK");
}

// The split point moves by 7 from 1, so the cut falls in the request line, the headers and the
// body. For example, split=1 sends "P" first. The bytes "EXTRA" after the declared 5 must never
// reach the handler.
TEST(Router, BodyIsExactlyTheDeclaredLengthInAnyChunking) {
    Components fakes;
    RunningServer s(fakes.wire());
    const std::string request =
        "POST /mobile/join HTTP/1.1\r\n" + std::string(kOwnHost) + "Content-Length: 5\r\n\r\nhello";
    for (std::size_t split = 1; split < request.size(); split += 7) {
        auto raw = exchange(s.port(), {request.substr(0, split), request.substr(split) + "EXTRA"});
        EXPECT_EQ(parseReply(raw.bytes).statusLine, "HTTP/1.1 200 OK");
    }
    // There is no Content-Length, so the trailing "ignored" is not read as body.
    exchange(s.port(),
             "POST /mobile/nolength HTTP/1.1\r\n" + std::string(kOwnHost) + "\r\nignored");
    std::lock_guard lock(fakes.mobile->m);
    ASSERT_FALSE(fakes.mobile->seen.empty());
    // Every recorded request except the last comes from the split loop. The last one is the
    // no-length request.
    for (std::size_t i = 0; i + 1 < fakes.mobile->seen.size(); ++i) {
        EXPECT_EQ(fakes.mobile->seen[i].body, "hello");
    }
    EXPECT_EQ(fakes.mobile->seen.back().body, "");
    EXPECT_EQ(fakes.mobile->seen.back().path, "/mobile/nolength");
    EXPECT_TRUE(fakes.mobile->seen.back().local);
}

// X-Empty has nothing after its colon and is dropped, while X-Blank has a space and is kept as "".
// Leading colons still yield the name x-a, and the value keeps its inner colon. Names are
// lowercased, and a repeated header keeps the last value.
TEST(Router, HeaderParsing) {
    Components fakes;
    RunningServer s(fakes.wire());
    exchange(s.port(), req("GET /mobile/h HTTP/1.1",
                           std::string(kOwnHost) + "X-Empty:\r\nX-Blank: \r\n:::X-A: b:c\r\n"
                                                   "Authorization: one\r\nAUTHORIZATION: two\r\n"));
    std::lock_guard lock(fakes.mobile->m);
    ASSERT_EQ(fakes.mobile->seen.size(), 1u);
    const auto& h = fakes.mobile->seen[0].headers;
    EXPECT_EQ(h.count("x-empty"), 0u);
    EXPECT_EQ(h.at("x-blank"), "");
    EXPECT_EQ(h.at("x-a"), "b:c");
    EXPECT_EQ(h.at("authorization"), "two");
    EXPECT_EQ(h.at("host"), "127.0.0.1:8766");
}

// Sixteen clients run at once while ai answers from its own threads. Each client must get exactly
// one well-formed body.
TEST(Router, LateAnswersFromOtherThreadsAreWrittenOnce) {
    Components fakes;
    fakes.ai->answerFromAnotherThread = true;
    RunningServer s(fakes.wire());
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < 16; ++i) {
        replies.push_back(std::async(std::launch::async, [&] {
            return parseReply(exchange(s.port(), req("GET /api/ai/access HTTP/1.1")).bytes).body;
        }));
    }
    for (auto& r : replies) EXPECT_EQ(r.get(), R"({"s":"ai"})");
    // Joins the answering threads before the fakes go out of scope.
    fakes.ai->join();

    // A deferred answer is written when it comes; an empty map writes nothing.
    testing::Client client(s.port());
    ASSERT_TRUE(client.send(req("POST /api/settings/later HTTP/1.1")));
    DeferredRoutes::DeferredCompletion later;
    // Polls up to 500 times, 2 ms apart, until the server has passed the completion to the fake.
    for (int i = 0; i < 500 && !later; ++i) {
        later = fakes.settings->take();
        if (!later) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(later);
    later({{409, Json{{"later", true}}}});
    auto reply = parseReply(client.readAll(std::chrono::seconds(5)).bytes);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 409 Conflict");
    EXPECT_EQ(reply.body, R"({"later":true})");
}

// Each table names only some codes. The cases show other codes falling back to "Error", so 413 is
// "Error" for phone but "Payload Too Large" for sendJSON.
TEST(Router, ReasonTables) {
    EXPECT_EQ(reasonPhrase(ReasonTable::party, 503), "Error");
    EXPECT_EQ(reasonPhrase(ReasonTable::encounter, 503), "Service Unavailable");
    EXPECT_EQ(reasonPhrase(ReasonTable::settings, 202), "Error");
    EXPECT_EQ(reasonPhrase(ReasonTable::phone, 429), "Too Many Requests");
    EXPECT_EQ(reasonPhrase(ReasonTable::phone, 413), "Error");
    EXPECT_EQ(reasonPhrase(ReasonTable::sendJSON, 413), "Payload Too Large");
    EXPECT_EQ(reasonPhrase(ReasonTable::sendJSON, 418), "Error");
    // The value holds the byte 0xFF. The expected output writes the whole object as {}, with
    // Content-Length 2.
    EXPECT_EQ(ReplyWriter::json(ReasonTable::sendJSON, 200, Json{{"a", std::string("\xFF")}}),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 2\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n{}");
    EXPECT_EQ(StaticFiles::table().size(), 29u);
}

// Keeps every completion it is given, answering none.
struct Holding : AsyncRoutes, SelfWritingRoutes, DeferredRoutes {
    std::mutex m;
    std::vector<Completion> async;
    std::vector<Reply> display;
    std::vector<DeferredCompletion> deferred;
    bool handles(std::string_view path) const override { return path == "/api/ai/x"; }
    void handle(const Request&, Completion done) override {
        std::lock_guard lock(m);
        async.push_back(std::move(done));
    }
    bool handlesLoopback(std::string_view path) const override { return path == "/api/devices"; }
    void respondLoopback(const Request&, Reply reply) override {
        std::lock_guard lock(m);
        display.push_back(std::move(reply));
    }
    std::optional<Answer> handle(const Request& r, DeferredCompletion later) override {
        if (r.path != "/api/settings/later") return std::nullopt;
        std::lock_guard lock(m);
        deferred.push_back(std::move(later));
        return Answer{0, nullptr};
    }
    // Tests wait for this sum to equal the number of requests sent, which shows that every request
    // reached the fake and is still open.
    std::size_t held() {
        std::lock_guard lock(m);
        return async.size() + display.size() + deferred.size();
    }
    // Runs every held completion while holding m, so a concurrent held() sees a stable count.
    void answerAll() {
        std::lock_guard lock(m);
        for (auto& done : async) done(Answer{200, Json{{"late", true}}});
        for (auto& reply : display) reply(200, Json{{"late", true}});
        for (auto& later : deferred) later({{200, Json{{"late", true}}}});
    }
    // One object fills three roles. It takes self as a shared_ptr because the component slots hold
    // shared ownership.
    ServerComponents wire(const std::shared_ptr<Holding>& self) {
        ServerComponents c;
        c.ai = self;
        c.displayHost = self;
        c.settings = self;
        return c;
    }
};

// A display start still in flight when the program quits, an answer from another program
// that arrives after the server is gone: the completions find their connections closed and
// write nothing, from any thread, and nothing of the server's loop is touched.
TEST(Server, CompletionsThatOutliveTheServerWriteNothing) {
    auto holding = std::make_shared<Holding>();
    auto running = std::make_unique<RunningServer>(holding->wire(holding));
    std::vector<std::unique_ptr<testing::Client>> clients;
    for (const char* path : {"/api/ai/x", "/api/devices", "/api/settings/later"}) {
        clients.push_back(std::make_unique<testing::Client>(running->port()));
        ASSERT_TRUE(clients.back()->send(req(std::string("GET ") + path + " HTTP/1.1")));
    }
    // All three completions must be held before the server is destroyed, or one request could
    // still be unread.
    ASSERT_TRUE(testing::eventually([&] { return holding->held() == 3; }));
    running.reset();
    holding->answerAll();
    // Runs the same completions a second time from another thread. This must also write nothing.
    std::thread([&] { holding->answerAll(); }).join();
    for (auto& client : clients) {
        const auto reply = client->readAll(std::chrono::seconds(5));
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, "");
    }
}

// A component that throws ends neither the program nor the server: the request is answered
// 500 once, on either listener, and one line is logged.
TEST(Server, AThrowingHandlerIsAnswered500) {
    // Throws only for /boom. Other paths are declined, so /style.css is still served.
    struct Throwing : SyncRoutes {
        std::optional<Answer> handle(const Request& r) override {
            if (r.path == "/boom") throw std::runtime_error("out of range");
            return std::nullopt;
        }
    };
    testing::LogCapture log;
    ServerComponents components;
    components.mobile = std::make_shared<Throwing>();
    RunningServer s(components);
    // The LAN listener's port is filled in later, so the test waits until it is nonzero.
    ASSERT_TRUE(testing::eventually([&] { return s.server->boundLanPort() != 0; }));
    for (std::uint16_t port : {s.port(), s.server->boundLanPort()}) {
        const auto reply = parseReply(testing::exchange(port, req("GET /boom HTTP/1.1")).bytes);
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 Error");
        EXPECT_EQ(reply.body, R"({"error":"Internal error."})");
    }
    // One line is logged per failed request, two in all across the two listeners.
    EXPECT_EQ(log.lines(), std::vector<std::string>(2,
                                                    "[Fraymark] a request handler failed: "
                                                    "out of range"));
    EXPECT_EQ(s.get(req("GET /style.css HTTP/1.1")).statusLine, "HTTP/1.1 200 OK");
}

// A component whose completion throws on the HTTP client's worker (what it does with another
// program's reply) leaves its request answered once, as a failed handler's; the worker and the
// server go on with the next requests.
TEST(Server, ACompletionThatThrowsOnAnHttpWorkerIsAnswered500Once) {
    // Sends each request on to the fake sibling through the shared HTTP client. For /api/ai/boom,
    // the callback throws on the client's worker before done runs.
    struct Relaying : AsyncRoutes {
        std::shared_ptr<HttpClient> client = HttpClient::create();
        std::string origin;
        bool handles(std::string_view path) const override {
            return path == "/api/ai/fine" || path == "/api/ai/boom";
        }
        void handle(const Request& request, Completion done) override {
            HttpExchange x;
            x.url = origin + "/status";
            client->send(std::move(x),
                         [done, boom = request.path == "/api/ai/boom"](HttpReply reply) {
                             if (boom) throw std::runtime_error("unreadable reply");
                             done(Answer{200, Json{{"status", reply.status}}});
                         });
        }
    };
    testing::FakeSibling sibling;
    sibling.answer("GET", "/status", testing::FakeAnswer::json(200, "{}"));
    testing::LogCapture log;
    auto relaying = std::make_shared<Relaying>();
    relaying->origin = sibling.origin();
    ServerComponents components;
    components.ai = relaying;
    RunningServer s(components);
    for (const char* path : {"/api/ai/boom", "/api/ai/fine", "/api/ai/boom", "/api/ai/fine"}) {
        const auto bytes =
            testing::exchange(s.port(), req(std::string("GET ") + path + " HTTP/1.1")).bytes;
        const bool boom = std::string_view(path) == "/api/ai/boom";
        const auto reply = parseReply(bytes);
        EXPECT_EQ(reply.statusLine, boom ? "HTTP/1.1 500 Error" : "HTTP/1.1 200 OK") << path;
        EXPECT_EQ(reply.body, boom ? R"({"error":"Internal error."})" : R"({"status":200})");
        // Searching from offset 1 finds a second status line, which would mean the request was
        // answered twice.
        EXPECT_EQ(bytes.find("HTTP/1.1", 1), std::string::npos) << "answered twice: " << bytes;
    }
    // The prefix differs from the handler-failure log line. There is one line per boom request.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>(2, "[Tolvane] an HTTP completion failed: unreadable reply"));
}

// A program the windowed program starts must not inherit a listening or an accepted socket;
// both flags come with the socket itself.
TEST(Server, EverySocketOfTheServerIsCloseOnExecAndNonBlocking) {
    // Holding never answers, so the accepted connection stays open while the descriptors are
    // scanned.
    auto holding = std::make_shared<Holding>();
    RunningServer s(holding->wire(holding));
    ASSERT_TRUE(testing::eventually([&] { return s.server->boundLanPort() != 0; }));
    testing::Client client(s.port());
    ASSERT_TRUE(client.send(req("GET /api/ai/x HTTP/1.1")));
    ASSERT_TRUE(testing::eventually([&] { return holding->held() == 1; }));
    int serverSockets = 0;
    // getsockname fails on descriptors that are not sockets, so only sockets are counted.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        if (address.ss_family != AF_INET && address.ss_family != AF_INET6) continue;
        const auto port = ntohs(address.ss_family == AF_INET
                                    ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
        // The client's socket has an ephemeral local port, so only the two listeners and the
        // connection the server accepted match.
        if (port != s.port() && port != s.server->boundLanPort()) continue;
        ++serverSockets;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "port " << port;
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << "port " << port;
    }
    EXPECT_EQ(serverSockets, 3);  // both listeners and the accepted connection
    // Answers the held request so the connection can finish.
    holding->answerAll();
}

// A second copy of the program learns that the port is taken before it makes any component
// (they load, prune and save the folder's files), and starts nothing else.
TEST(Server, PortInUseIsReportedOnTheMainQueueBeforeAnythingIsMade) {
    // first holds the loopback port. The second server is given the same port and lanPort 0.
    RunningServer first;
    ServerConfig config;
    auto mainQueue = std::make_shared<LoopMainQueue>();
    config.mainQueue = mainQueue;
    config.loopbackPort = first.port();
    config.lanPort = 0;
    std::atomic<int> displayStarts{0};
    int made = 0;
    // made counts calls to the component factory. The test expects 0 both before and after start.
    auto second = LocalServer::create(
        first.dist.path(),
        [&] {
            ++made;
            ServerComponents components;
            components.startDisplayIfSaved = [&] { ++displayStarts; };
            return components;
        },
        config);
    EXPECT_EQ(made, 0);
    std::vector<std::string> errors;
    // The error arrives through mainQueue, not on this thread, so the loop below drains the queue
    // for up to about a second.
    second->start([] {}, [&](std::string e) { errors.push_back(e); });
    EXPECT_TRUE(errors.empty());  // not on the calling thread
    for (int i = 0; i < 500 && errors.empty(); ++i) {
        mainQueue->drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Address already in use"), std::string::npos) << errors[0];
    EXPECT_EQ(made, 0);
    EXPECT_EQ(displayStarts.load(), 0);
    EXPECT_EQ(second->boundLanPort(), 0);
    // The first server still answers.
    EXPECT_EQ(first.get(req("GET /style.css HTTP/1.1")).statusLine, "HTTP/1.1 200 OK");
}

// Sends only the request line with no terminating blank line. After 300 ms the connection must
// still be open, and once the head is finished it is answered.
TEST(Server, LoopbackConnectionsHaveNoDeadline) {
    RunningServer s;
    testing::Client client(s.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n"));
    auto early = client.readAll(std::chrono::milliseconds(300));
    EXPECT_FALSE(early.closed);
    ASSERT_TRUE(client.send(std::string(kOwnHost) + "\r\n"));
    EXPECT_EQ(parseReply(client.readAll(std::chrono::seconds(5)).bytes).statusLine,
              "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace tolvane
