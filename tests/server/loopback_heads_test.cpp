// The loopback listener with the program's real components: what the head of a request decides
// is answered before a byte of its body is read, so that a web page or a local process that
// posts ten megabytes holds neither memory nor the server's queue.
#include <gtest/gtest.h>

#include <thread>

#include "display/display_host.hpp"
#include "handoff/encounter_fixture.hpp"
#include "handoff/encounter_handoff.hpp"
#include "handoff/fight_handoff.hpp"
#include "handoff/lyrrow_relay.hpp"
#include "handoff/party_handoff.hpp"
#include "net/request_parser.hpp"
#include "phone/phone_session_host.hpp"
#include "settings_link/ai_link.hpp"
#include "settings_link/settings_grants.hpp"
#include "settings_link/settings_owner.hpp"
#include "support/running_server.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::parseReply;
using testing::RunningServer;

// No exchange with another program may start: every request here is refused before it could.
void noSibling(HttpExchange, HttpCompletion done) {
    // ADD_FAILURE records the failure without stopping the test, and done is still called, so
    // whatever reached this transport finishes its exchange instead of waiting forever.
    ADD_FAILURE() << "a refused request reached another program";
    HttpReply reply;
    reply.failure = HttpReply::Failure::refused;
    done(std::move(reply));
}

// Another program that is not there: for requests that may ask it.
void closedSibling(HttpExchange, HttpCompletion done) {
    // Used where requests at their limit are read in full and may go on to ask another program:
    // answering refused lets them finish without a test failure being recorded.
    HttpReply reply;
    reply.failure = HttpReply::Failure::refused;
    done(std::move(reply));
}

// Builds the program's components around a temporary folder and starts a RunningServer with them.
// The folder is declared first, so it exists before the constructor body uses its path. Members
// are destroyed in reverse order, so the server stops before the folder goes.
struct Program {
    testing::TempFolder folder;
    // Held by the Program as well as handed to the server, because the same host fills both mobile
    // roles below.
    std::shared_ptr<PhoneSessionHost> phones;
    std::unique_ptr<RunningServer> running;

    // The default transport fails any test that reaches another program. Tests whose requests may
    // legitimately get that far pass closedSibling instead.
    explicit Program(HttpTransport sibling = noSibling) {
        ServerComponents c;
        FraymarkDisplayHost::Options display;
        display.folder = folder.path() / "display";
        // Fixed host name and no addresses, so what the display host reports does not depend on
        // the machine that runs the test.
        display.hostName = [] { return std::string("Test Computer"); };
        display.addresses = [] { return std::vector<std::string>{}; };
        // The listener's first function reports success at once through its callback; the second
        // does nothing.
        display.listener = {[](std::function<void(bool)> done) { done(true); }, [] {}};
        c.displayHost = FraymarkDisplayHost::create(std::move(display));
        // Every address given to a component goes through the same sibling transport, so that
        // transport alone decides what any outside exchange returns.
        c.ai = FraymarkAILink::create("http://127.0.0.1:9", sibling);
        // A factory, not a single instance. The lambda copies sibling, so every handoff it makes
        // later still has the transport after this constructor returns.
        c.makeFights = [sibling] {
            return std::make_shared<FraymarkFightHandoff>("http://127.0.0.1:9", sibling);
        };
        c.lyrrow = std::make_shared<FraymarkLyrrowRelay>(
            std::vector<std::string>{"http://127.0.0.1:9"}, sibling);
        FraymarkSettingsOwner::Options settings;
        settings.folder = folder.path() / "settings";
        c.settings = FraymarkSettingsOwner::create(std::move(settings));
        c.party = std::make_shared<FraymarkPartyHandoff>();
        EncounterHandoff::Options encounters;
        encounters.folder = folder.path() / "encounters";
        c.encounterHandoff = std::make_shared<EncounterHandoff>(std::move(encounters));
        PhoneSessionHost::Options phone;
        phone.folder = folder.path() / "phones";
        phone.transport = sibling;
        // The same phone host serves as both mobile and mobileLater.
        phones = PhoneSessionHost::create(std::move(phone));
        c.mobile = phones;
        c.mobileLater = phones;
        ServerConfig config;
        // Only the loopback listener runs. Every request in this file goes through it.
        config.lanEnabled = false;
        running = std::make_unique<RunningServer>(c, config);
    }
    std::uint16_t port() const { return running->port(); }

    // A whole request with the own Host and the given headers.
    testing::Reply post(const std::string& path, const std::string& headers,
                        const std::string& body) {
        // The Content-Length is taken from the body actually sent: a body of "{}" gives
        // "Content-Length: 2". The request is therefore always complete, unlike the heads built by
        // headOf.
        return running->get("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n" + headers +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // A paired phone's bearer token.
    std::string pairPhone() {
        // Pairing is a two-step flow: read the pairing code from the host card, then post it back.
        // value_or(Json::object()) turns an unparsable body into an empty object, so a bad reply
        // yields an empty code and a failed EXPECT rather than an exception.
        const auto card = running->get("GET /mobile/host HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n\r\n");
        const auto code = json::parse(card.body).value_or(Json::object()).value("pairingCode", "");
        const auto paired = post("/mobile/pair", "", Json{{"code", code}}.dump());
        EXPECT_EQ(paired.statusLine, "HTTP/1.1 200 OK") << paired.body;
        // On failure this returns an empty token, so later bearer headers carry nothing and the
        // phone routes answer as unauthorized.
        return json::parse(paired.body).value_or(Json::object()).value("token", "");
    }
};

// Headers of a same-origin page request: the Origin matches the Host used in every request here,
// plus the marker header and a JSON content type.
const std::string page =
    "Origin: http://127.0.0.1:8766\r\nX-Tolvane-Fraymark: 1\r\n"
    "Content-Type: application/json\r\n";
// Headers identifying an Ostrel client, used for the party and encounter routes that take their
// requests from it.
const std::string ostrel = "X-Ostrel-Client: ostrel\r\nContent-Type: application/json\r\n";
// Sent both in the settings headers and in settings bodies; the pairing routes compare the two.
const std::string installation = "0a1b2c3d-0000-4000-8000-000000000001";
const std::string settings =
    "X-Tolvane-Settings-Protocol: 1\r\nX-Tolvane-Settings-Installation: " + installation + "\r\n";

// Only the head, with the declared length given, and no body. This lets a test send the body
// later, send it never, or declare a length it never meets.
std::string headOf(const std::string& path, const std::string& headers, std::size_t length) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n" + headers +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// An empty JSON object written out to `length` bytes.
std::string paddedObject(std::size_t length) {
    // The result is exactly length bytes and is still valid JSON: length 64 gives "{", 62 spaces
    // and "}". length must be at least 2; the smallest limit passed in is 64.
    return "{" + std::string(length - 2, ' ') + "}";
}

std::string head(const std::string& path, const std::string& headers) {
    // Declares ten million bytes that are never sent, so any reply must have been decided from the
    // head.
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n" + headers +
           "Content-Length: 10000000\r\n\r\n";
}

// An Origin that differs from the Host, with a non-JSON content type.
const std::string crossOrigin = "Origin: http://evil.example\r\nContent-Type: text/plain\r\n";

// Sends the head alone; the answer that comes without any body byte sent.
std::string answerToHead(Client& client, const std::string& bytes) {
    EXPECT_TRUE(client.send(bytes));
    // readAll waits up to five seconds. Since no body byte is ever sent, a reply within that time
    // shows the route answered from the head alone.
    return parseReply(client.readAll(5s).bytes).statusLine;
}

TEST(LoopbackHeads, ACrossOriginBodyIsRefusedFromItsHead) {
    Program program;
    const struct {
        std::string path;
        std::string statusLine;
    } cases[] = {
        {"/api/settings/pairing/automatic", "HTTP/1.1 400 Bad Request"},
        // The exchange reads its body before its headers: only its size is judged here.
        {"/api/settings/pairing/exchange", "HTTP/1.1 413 Payload Too Large"},
        {"/api/settings/pairing/revoke-settings", "HTTP/1.1 403 Forbidden"},
        {"/api/settings/adapter/status", "HTTP/1.1 403 Forbidden"},
        {"/api/settings/adapter/inspect", "HTTP/1.1 403 Forbidden"},
        {"/api/settings/adapter/reset-preview", "HTTP/1.1 403 Forbidden"},
        {"/api/settings/adapter/reset-commit", "HTTP/1.1 403 Forbidden"},
        {"/api/local-state", "HTTP/1.1 404 Not Found"},
        {"/api/local-reset/ack", "HTTP/1.1 404 Not Found"},
        {"/mobile/sync", "HTTP/1.1 401 Unauthorized"},
        {"/mobile/pair", "HTTP/1.1 404 Not Found"},
        {"/mobile/generation/start", "HTTP/1.1 401 Unauthorized"},
        {"/mobile/generation/status", "HTTP/1.1 401 Unauthorized"},
        {"/mobile/generation/job", "HTTP/1.1 401 Unauthorized"},
        {"/mobile/generation/cancel", "HTTP/1.1 401 Unauthorized"},
        {"/mobile/roll", "HTTP/1.1 403 Forbidden"},
        {"/mobile/unpair", "HTTP/1.1 401 Unauthorized"},
        {"/mobile/conditions", "HTTP/1.1 403 Forbidden"},
        {"/mobile/characters/c1/hp", "HTTP/1.1 404 Not Found"},
        {"/api/settings/ai/link", "HTTP/1.1 403 Forbidden"},
        {"/api/settings/ai/unlink", "HTTP/1.1 403 Forbidden"},
        {"/api/ai/tactics", "HTTP/1.1 403 Forbidden"},
        {"/api/ai/narration", "HTTP/1.1 403 Forbidden"},
        {"/api/ai/voice-entry", "HTTP/1.1 403 Forbidden"},
        {"/api/ostrel/fights", "HTTP/1.1 403 Forbidden"},
        {"/api/lyrrow/speak", "HTTP/1.1 403 Forbidden"},
        {"/api/lyrrow/stop", "HTTP/1.1 403 Forbidden"},
        {"/api/adventure/party", "HTTP/1.1 400 Bad Request"},
        {"/api/adventure/encounters", "HTTP/1.1 403 Forbidden"},
        {"/api/view/publish", "HTTP/1.1 403 Forbidden"},
        {"/api/view/roll", "HTTP/1.1 403 Forbidden"},
        {"/api/devices/listening", "HTTP/1.1 403 Forbidden"},
        {"/index.html", "HTTP/1.1 405 Method Not Allowed"},
    };
    // Every sender keeps its connection open with its body unsent.
    std::vector<std::unique_ptr<Client>> senders;
    // Each connection is kept in senders so it stays open. The server must answer and move on
    // while the connection still owes ten megabytes.
    for (const auto& c : cases) {
        senders.push_back(std::make_unique<Client>(program.port()));
        // Each route answers with its own refusal. /api/settings/pairing/exchange answers 413
        // because it reads its body first and can only judge the declared size.
        EXPECT_EQ(answerToHead(*senders.back(), head(c.path, crossOrigin)), c.statusLine) << c.path;
    }
    // Meanwhile the queue serves everyone else, also while some of them send their bodies
    // after all (dropped unread as the connections close).
    std::vector<std::thread> bodies;
    // The first four senders upload their bodies after the refusal. The loop stops at the first
    // failed send, so a connection the server has closed ends the thread early. Each thread holds
    // a raw pointer; senders outlives the threads, because they are joined below.
    for (std::size_t i = 0; i < 4; ++i) {
        bodies.emplace_back([client = senders[i].get()] {
            const std::string megabyte(1 << 20, 'x');
            for (int sent = 0; sent < 10 && client->send(megabyte); ++sent) {
            }
        });
    }
    // Three requests for a static file, each required within one second while bodies are still
    // arriving. This shows that the refused connections hold no place in the server's queue.
    for (int i = 0; i < 3; ++i) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(program.running->get("GET /style.css HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n\r\n")
                      .statusLine,
                  "HTTP/1.1 200 OK");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    }
    // Joined before pairing, so no upload is still in flight when the pairing state is checked.
    for (auto& thread : bodies) thread.join();
    // Another page's pairing attempt counted for nothing: the right code pairs.
    const auto card =
        program.running->get("GET /mobile/host HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n\r\n");
    // The cross-origin /mobile/pair head above must not have used up or locked the code. A
    // same-origin post with the card's code has to pair.
    const auto code = json::parse(card.body).value_or(Json::object()).value("pairingCode", "");
    const std::string body = Json{{"code", code}}.dump();
    auto paired = program.running->get(
        "POST /mobile/pair HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(paired.statusLine, "HTTP/1.1 200 OK") << paired.body;
}

// Every route with a limit, with a caller its head allows: a head that declares one byte more
// than the limit gets the route's own answer to a body too large, before a byte of the body is
// sent (the program's own 413 where the route names none); one that declares the limit is
// waited for, and its body read.
TEST(LoopbackHeads, EveryLimitIsAnsweredFromTheHeadAsItsRouteAnswers) {
    // closedSibling, because every request at its limit here is read and answered in full, and
    // some of those routes ask another program.
    Program program(closedSibling);
    const std::string phone = "Authorization: Bearer " + program.pairPhone() + "\r\n";

    // The operation id is reused in the party "done" path below, so that route finds the party
    // created here.
    const std::string party = testing::uuidNumber(7);
    ASSERT_EQ(program
                  .post("/api/adventure/party", ostrel,
                        Json{{"operationId", party},
                             {"characters", {{{"dravellCharacterId", "hero-1"}, {"name", "Hero"}}}}}
                            .dump())
                  .statusLine,
              "HTTP/1.1 202 Accepted");
    // An encounter is created first for the same reason: the per-operation results route below
    // refers to it.
    ASSERT_EQ(program.post("/api/adventure/encounters", ostrel, testing::encounterRequest().dump())
                  .statusLine,
              "HTTP/1.1 202 Accepted");
    // Settings pairing is two requests: the automatic offer returns a code, and the exchange turns
    // that code into a bearer token. The admin headers below are built from that token.
    const auto offer = program.post("/api/settings/pairing/automatic", settings,
                                    Json{{"operations", FraymarkSettingsGrants::operations()},
                                         {"settingsInstallationId", installation}}
                                        .dump());
    const auto code = json::parse(offer.body).value_or(Json::object()).value("code", "");
    const auto grant = program.post(
        "/api/settings/pairing/exchange", settings,
        Json{{"protocolVersion", 1}, {"settingsInstallationId", installation}, {"code", code}}
            .dump());
    ASSERT_EQ(grant.statusLine, "HTTP/1.1 200 OK") << offer.body << grant.body;
    // The admin headers add a grant type and that bearer token to the settings headers. Only
    // /api/settings/adapter/status is called with them.
    const std::string admin =
        settings + "X-Tolvane-Settings-Grant-Type: settings-admin\r\nAuthorization: Bearer " +
        json::parse(grant.body).value_or(Json::object()).value("token", "") + "\r\n";

    const std::string badRequest = "HTTP/1.1 400 Bad Request";
    const std::string tooLarge = "HTTP/1.1 413 Payload Too Large";
    // The body of the program's own 413. A route with its own answer must never produce it, as the
    // at-limit check below relies on.
    const std::string ownBound = R"({"error":"Request too large."})";
    const std::string devices = R"({"code":"bad-request","error":"The request is not valid."})";
    // limit is the largest Content-Length each route accepts. statusLine and body are the route's
    // answer when the limit is passed by one.
    const struct {
        std::string path;
        std::string headers;
        std::size_t limit;
        std::string statusLine;
        std::string body;
    } cases[] = {
        {"/api/view/publish", page, 262144, tooLarge, R"({"code":"too-large"})"},
        {"/api/view/roll", page, 16384, tooLarge, R"({"code":"too-large"})"},
        {"/api/devices/listening", page, 4096, badRequest, devices},
        {"/api/devices/invite", page, 4096, badRequest, devices},
        {"/api/devices/invite/close", page, 4096, badRequest, devices},
        {"/api/devices/approve", page, 4096, badRequest, devices},
        {"/api/devices/revoke", page, 4096, badRequest, devices},
        {"/api/settings/ai/link", settings, 4096, badRequest,
         R"({"error":"Invalid Settings AI link."})"},
        {"/api/settings/ai/unlink", settings, 4096, badRequest,
         R"({"error":"Invalid Settings AI unlink."})"},
        {"/api/ai/tactics", page, 64000, badRequest,
         R"({"error":"The tactics request is invalid or too large."})"},
        {"/api/ai/narration", page, 16000, badRequest,
         R"({"error":"The narration request is invalid or too large."})"},
        {"/api/ai/voice-entry", page, 701000, badRequest,
         R"({"error":"The recording is invalid or longer than 12 seconds."})"},
        {"/api/ostrel/fights", page, 150000, badRequest,
         R"({"error":"The fight summary is invalid or too large."})"},
        {"/api/lyrrow/speak", page, 4000, badRequest,
         R"({"error":"Choose a saved voice and a line of 1 to 300 characters."})"},
        {"/api/lyrrow/stop", page, 64, badRequest, R"({"error":"The stop request is invalid."})"},
        {"/api/adventure/party", ostrel, 350000, badRequest,
         R"({"error":"The party request is invalid or too large."})"},
        {"/api/adventure/party/" + party + "/done", page, 20000, badRequest,
         R"({"error":"Report one supported outcome for every character in the request."})"},
        {"/api/adventure/encounters", ostrel, 400000, badRequest,
         R"({"error":"The encounter request is invalid or too large."})"},
        {"/api/adventure/encounters/" + testing::kOperation + "/results", page, 20000, badRequest,
         R"({"error":"Choose one supported result for every monster instance after Fraymark has saved the encounter."})"},
        {"/mobile/conditions", page, 64000, badRequest,
         R"({"error":"Send {characters: [...]} with the conditions the player window shows for phone characters."})"},
        {"/mobile/generation/start", phone, 100000, "HTTP/1.1 403 Forbidden",
         R"({"error":"Share this character with Fraymark before generating its portrait."})"},
        // The program's own bounds.
        {"/api/local-state", "", 64000, tooLarge, ownBound},
        {"/api/local-reset/ack", "", 4096, tooLarge, ownBound},
        {"/api/settings/pairing/automatic", settings, 4096, tooLarge, ownBound},
        {"/api/settings/pairing/exchange", settings, 4096, tooLarge, ownBound},
        {"/api/settings/pairing/revoke-settings", settings, 4096, tooLarge, ownBound},
        {"/api/settings/adapter/status", admin, 4096, tooLarge, ownBound},
        {"/mobile/pair", "", 65536, tooLarge, ownBound},
        {"/mobile/roll", phone, 1048576, tooLarge, ownBound},
        {"/mobile/characters/c1/hp", "", 4096, tooLarge, ownBound},
        {"/mobile/generation/status", phone, 100000, tooLarge, ownBound},
    };
    for (const auto& c : cases) {
        Client over(program.port());
        // Declares one byte over the limit and sends no body: /api/lyrrow/stop with limit 64
        // declares 65.
        ASSERT_TRUE(over.send(headOf(c.path, c.headers, c.limit + 1)));
        const auto raw = over.readAll(5s);
        const auto reply = parseReply(raw.bytes);
        EXPECT_EQ(reply.statusLine, c.statusLine) << c.path;
        EXPECT_EQ(reply.body, c.body) << c.path;
        // Closed as well as answered, so the client is not left to upload a body that will never
        // be read.
        EXPECT_TRUE(raw.closed) << c.path;
    }
    // At the limit the body is awaited, then read and answered.
    std::vector<std::unique_ptr<Client>> atLimit;
    // All at-limit heads are sent before any body. The later check then shows that every one of
    // them is waiting at the same time.
    for (const auto& c : cases) {
        atLimit.push_back(std::make_unique<Client>(program.port()));
        EXPECT_TRUE(atLimit.back()->send(headOf(c.path, c.headers, c.limit)));
    }
    // Gives the server time to answer a head if it were going to. A head accepted at its limit
    // must still have produced nothing.
    std::this_thread::sleep_for(300ms);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // A 1 ms read must find no bytes and an open connection, which means the server is still
        // waiting for the body.
        const auto waiting = atLimit[i]->readAll(1ms);
        EXPECT_TRUE(waiting.bytes.empty() && !waiting.closed) << c.path << ": " << waiting.bytes;
        // Exactly limit bytes, so the body matches the declared Content-Length.
        EXPECT_TRUE(atLimit[i]->send(paddedObject(c.limit))) << c.path;
        const auto raw = atLimit[i]->readAll(10s);
        const auto reply = parseReply(raw.bytes);
        EXPECT_TRUE(raw.closed) << c.path;
        EXPECT_FALSE(reply.statusLine.empty()) << c.path;
        // Any answer will do except the program's own too-large body: a body of exactly the limit
        // must get past the size check.
        EXPECT_NE(reply.body, ownBound) << c.path;
    }
}

// What a head decides does not depend on whether its body came with it: where the answer
// depends on the body, the body is read first.
TEST(LoopbackHeads, NoAnswerDependsOnHowTheRequestWasSplit) {
    Program program;
    const std::string exchange = Json{
        {"protocolVersion", 1},
        {"settingsInstallationId", installation},
        {"code", "123456"}}.dump();
    // Cross-origin, but with a JSON content type, unlike crossOrigin.
    const std::string cross = "Origin: http://evil.example\r\nContent-Type: application/json\r\n";
    const struct {
        std::string path;
        std::string headers;
        std::string body;
        std::string statusLine;
    } cases[] = {
        // The exchange reads its body before it looks for the installation header.
        {"/api/settings/pairing/exchange", "", exchange, "HTTP/1.1 403 Forbidden"},
        {"/api/settings/pairing/exchange", "", "{}", "HTTP/1.1 400 Bad Request"},
        {"/api/settings/pairing/automatic", "X-Tolvane-Settings-Protocol: 1\r\n",
         Json{{"operations", FraymarkSettingsGrants::operations()},
              {"settingsInstallationId", installation}}
             .dump(),
         "HTTP/1.1 400 Bad Request"},
        {"/api/settings/pairing/revoke-settings", "",
         Json{{"settingsInstallationId", installation}}.dump(), "HTTP/1.1 403 Forbidden"},
        {"/api/adventure/party", "Content-Type: application/json\r\n",
         Json{{"operationId", testing::uuidNumber(9)},
              {"characters", {{{"dravellCharacterId", "a"}, {"name", "A"}}}}}
             .dump(),
         "HTTP/1.1 400 Bad Request"},
        {"/api/adventure/encounters", "Content-Type: application/json\r\n",
         testing::encounterRequest().dump(), "HTTP/1.1 400 Bad Request"},
        {"/mobile/conditions", cross, R"({"characters":[]})", "HTTP/1.1 403 Forbidden"},
        {"/mobile/sync", "", R"({"characters":[]})", "HTTP/1.1 401 Unauthorized"},
        {"/api/ai/tactics", cross, R"({"input":"x"})", "HTTP/1.1 403 Forbidden"},
    };
    std::vector<std::unique_ptr<Client>> later;
    // Each case is sent twice. First head and body go in one write; then only the head is sent on
    // a new connection kept in later, and its body is sent after a pause.
    for (const auto& c : cases) {
        const auto whole = parseReply(
            testing::exchange(program.port(), headOf(c.path, c.headers, c.body.size()) + c.body)
                .bytes);
        EXPECT_EQ(whole.statusLine, c.statusLine) << c.path << " " << c.body;
        later.push_back(std::make_unique<Client>(program.port()));
        EXPECT_TRUE(later.back()->send(headOf(c.path, c.headers, c.body.size())));
    }
    // The pause lets the server act on the lone heads before any body arrives. A route that judged
    // the head differently without its body would show it here.
    std::this_thread::sleep_for(300ms);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        later[i]->send(cases[i].body);
        // The split request must get the same status line as the whole one sent above.
        EXPECT_EQ(parseReply(later[i]->readAll(5s).bytes).statusLine, cases[i].statusLine)
            << cases[i].path << " " << cases[i].body;
    }
}

// A body in a transfer coding is never read as the empty body its Content-Length would give:
// a paired phone's chunked sync is refused and unshares nothing.
TEST(LoopbackHeads, AChunkedBodyIsRefusedFromItsHead) {
    Program program;
    const std::string phone = "Authorization: Bearer " + program.pairPhone() + "\r\n";
    const std::string id = "3f2a9c1e-0000-4000-8000-00000000000a";
    // A first sync shares one character. The check at the end shows that the refused chunked syncs
    // left it shared.
    const std::string sync = Json{
        {"characters",
         {{{"id", id},
           {"name", "Ann"},
           {"hp", {{"current", 5}, {"max", 9}, {"temp", 0}}},
           {"revision", 1}}}}}.dump();
    ASSERT_EQ(program.post("/mobile/sync", phone, sync).statusLine, "HTTP/1.1 200 OK");

    // A chunked head with no Content-Length. Read as a length-framed request, it would carry an
    // empty body.
    const std::string chunked = "POST /mobile/sync HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n" + phone +
                                "Transfer-Encoding: chunked\r\n\r\n";
    // One complete, empty chunked body and one that stops partway through a chunk. Both must get
    // the same refusal.
    for (const auto& body : {std::string("0\r\n\r\n"), std::string("d\r\n{\"characters\":\r\n")}) {
        Client client(program.port());
        ASSERT_TRUE(client.send(chunked + body));
        const auto reply = parseReply(client.readAll(5s).bytes);
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(reply.body, R"({"code":"bad-request"})");
        // Refusals here carry nosniff too, alongside the short JSON code.
        EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    }
    const auto list =
        program.running->get("GET /mobile/characters HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n\r\n");
    const auto characters = json::parse(list.body).value_or(Json::object())["characters"];
    // Still exactly one character, with the same id. An empty sync taken as a real one could have
    // unshared it.
    ASSERT_EQ(characters.size(), 1u) << list.body;
    EXPECT_EQ(characters[0]["id"], id);
}

// A client that asks to be told when to send its body is told so once its route takes the
// head, and not when the head is refused or the body came with it.
TEST(LoopbackHeads, AHeadThatExpectsContinueIsAnswered) {
    Program program;
    const std::string expect = "Expect: 100-continue\r\n";
    const std::string body = R"({"input":"x"})";
    const std::string continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

    Client taken(program.port());
    // /mobile/pair accepts this head, so within 300 ms the only bytes sent back must be the
    // interim 100 Continue.
    ASSERT_TRUE(taken.send(headOf("/mobile/pair", expect, body.size())));
    EXPECT_EQ(taken.readAll(300ms).bytes, continueLine);
    ASSERT_TRUE(taken.send(body));
    const auto reply = parseReply(taken.readAll(5s).bytes);
    // The body has no code field, so pairing is refused after the body has been read.
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 403 Forbidden");  // no code: a wrong one

    // Two heads the route refuses: one declares 16001 bytes against the narration limit of 16000,
    // and one is cross-origin.
    for (const auto& head : {headOf("/api/ai/narration", page + expect, 16001),
                             headOf("/api/ai/narration", crossOrigin + expect, 10)}) {
        Client refused(program.port());
        ASSERT_TRUE(refused.send(head));
        const auto raw = refused.readAll(5s);
        EXPECT_TRUE(raw.closed);
        // rfind at position 0 is a starts-with test. The first bytes must be a 4xx status line, so
        // no 100 Continue came ahead of it.
        EXPECT_EQ(raw.bytes.rfind("HTTP/1.1 4", 0), 0u) << raw.bytes;
    }
    Client whole(program.port());
    // Head and body go in one write. The expected reply is the 403 that follows reading the body.
    ASSERT_TRUE(whole.send(headOf("/mobile/pair", expect, body.size()) + body));
    EXPECT_EQ(parseReply(whole.readAll(5s).bytes).statusLine, "HTTP/1.1 403 Forbidden");
}

// A head whose declared body would take the request past the framing limit gets no "100
// Continue": it is dropped at once, before its client uploads megabytes that could never be
// taken. One byte less and the head is told to go on.
TEST(LoopbackHeads, AHeadDeclaringMoreThanTheLimitIsDroppedWithoutContinue) {
    Program program;
    // The phone's bearer header with Expect appended, so the head both passes authorization and
    // asks for Continue.
    const std::string phone =
        "Authorization: Bearer " + program.pairPhone() + "\r\nExpect: 100-continue\r\n";
    // The head's size with an 8-digit declared length. fits is computed from it below.
    const std::size_t headBytes = headOf("/mobile/sync", phone, 10000000).size();
    // The body length that brings head plus body to exactly the framing limit.
    const std::size_t fits = FraymarkRequestFraming::requestLimit - headBytes;
    // fits must also have eight digits. Otherwise its head would be a different size and head plus
    // body would no longer add up to the limit.
    ASSERT_EQ(headOf("/mobile/sync", phone, fits).size(), headBytes);  // same number of digits

    Client over(program.port());
    // One byte over the limit in total.
    ASSERT_TRUE(over.send(headOf("/mobile/sync", phone, fits + 1)));
    const auto dropped = over.readAll(5s);
    EXPECT_TRUE(dropped.closed);
    // The connection is closed with no bytes at all: neither a Continue nor an error reply.
    EXPECT_EQ(dropped.bytes, "");

    Client limit(program.port());
    ASSERT_TRUE(limit.send(headOf("/mobile/sync", phone, fits)));
    // At exactly the limit, the head is told to go on.
    EXPECT_EQ(limit.readAll(300ms).bytes, "HTTP/1.1 100 Continue\r\n\r\n");
}

}  // namespace
}  // namespace tolvane
