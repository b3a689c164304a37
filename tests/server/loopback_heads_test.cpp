// The loopback listener with the program's real components: what the head of a request decides
// is answered before a byte of its body is read, so that a web page or a local process that
// posts ten megabytes holds neither memory nor the server's queue.
#include <gtest/gtest.h>

#include <thread>

#include "display/display_host.hpp"
#include "handoff/encounter_handoff.hpp"
#include "handoff/fight_handoff.hpp"
#include "handoff/lyrrow_relay.hpp"
#include "handoff/party_handoff.hpp"
#include "phone/phone_session_host.hpp"
#include "settings_link/ai_link.hpp"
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
    ADD_FAILURE() << "a refused request reached another program";
    HttpReply reply;
    reply.failure = HttpReply::Failure::refused;
    done(std::move(reply));
}

struct Program {
    testing::TempFolder folder;
    std::shared_ptr<PhoneSessionHost> phones;
    std::unique_ptr<RunningServer> running;

    Program() {
        ServerComponents c;
        FraymarkDisplayHost::Options display;
        display.folder = folder.path() / "display";
        display.hostName = [] { return std::string("Test Computer"); };
        display.addresses = [] { return std::vector<std::string>{}; };
        display.listener = {[](std::function<void(bool)> done) { done(true); }, [] {}};
        c.displayHost = FraymarkDisplayHost::create(std::move(display));
        c.ai = FraymarkAILink::create("http://127.0.0.1:9", noSibling);
        c.makeFights = [] {
            return std::make_shared<FraymarkFightHandoff>("http://127.0.0.1:9", noSibling);
        };
        c.lyrrow = std::make_shared<FraymarkLyrrowRelay>(
            std::vector<std::string>{"http://127.0.0.1:9"}, noSibling);
        FraymarkSettingsOwner::Options settings;
        settings.folder = folder.path() / "settings";
        c.settings = FraymarkSettingsOwner::create(std::move(settings));
        c.party = std::make_shared<FraymarkPartyHandoff>();
        EncounterHandoff::Options encounters;
        encounters.folder = folder.path() / "encounters";
        c.encounterHandoff = std::make_shared<EncounterHandoff>(std::move(encounters));
        PhoneSessionHost::Options phone;
        phone.folder = folder.path() / "phones";
        phone.transport = noSibling;
        phones = PhoneSessionHost::create(std::move(phone));
        c.mobile = phones;
        c.mobileGeneration = phones;
        ServerConfig config;
        config.lanEnabled = false;
        running = std::make_unique<RunningServer>(c, config);
    }
    std::uint16_t port() const { return running->port(); }
};

std::string head(const std::string& path, const std::string& headers) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n" + headers +
           "Content-Length: 10000000\r\n\r\n";
}

const std::string crossOrigin = "Origin: http://evil.example\r\nContent-Type: text/plain\r\n";

// Sends the head alone; the answer that comes without any body byte sent.
std::string answerToHead(Client& client, const std::string& bytes) {
    EXPECT_TRUE(client.send(bytes));
    return parseReply(client.readAll(5s).bytes).statusLine;
}

TEST(LoopbackHeads, ACrossOriginBodyIsRefusedFromItsHead) {
    Program program;
    const struct {
        std::string path;
        std::string statusLine;
    } cases[] = {
        {"/api/settings/pairing/automatic", "HTTP/1.1 400 Bad Request"},
        {"/api/settings/pairing/exchange", "HTTP/1.1 400 Bad Request"},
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
    for (const auto& c : cases) {
        senders.push_back(std::make_unique<Client>(program.port()));
        EXPECT_EQ(answerToHead(*senders.back(), head(c.path, crossOrigin)), c.statusLine) << c.path;
    }
    // Meanwhile the queue serves everyone else, also while some of them send their bodies
    // after all (dropped unread as the connections close).
    std::vector<std::thread> bodies;
    for (std::size_t i = 0; i < 4; ++i) {
        bodies.emplace_back([client = senders[i].get()] {
            const std::string megabyte(1 << 20, 'x');
            for (int sent = 0; sent < 10 && client->send(megabyte); ++sent) {
            }
        });
    }
    for (int i = 0; i < 3; ++i) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(program.running->get("GET /style.css HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n\r\n")
                      .statusLine,
                  "HTTP/1.1 200 OK");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    }
    for (auto& thread : bodies) thread.join();
    // Another page's pairing attempt counted for nothing: the right code pairs.
    const auto card =
        program.running->get("GET /mobile/host HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n\r\n");
    const auto code = json::parse(card.body).value_or(Json::object()).value("pairingCode", "");
    const std::string body = Json{{"code", code}}.dump();
    auto paired = program.running->get(
        "POST /mobile/pair HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(paired.statusLine, "HTTP/1.1 200 OK") << paired.body;
}

// A caller that the head allows is still refused a body larger than the route's largest valid
// request, before it is read; within the limit the body is read and answered as ever.
TEST(LoopbackHeads, ABodyOverTheRouteLimitIsRefusedFromItsHead) {
    Program program;
    const std::string page =
        "Origin: http://127.0.0.1:8766\r\nX-Tolvane-Fraymark: 1\r\n"
        "Content-Type: application/json\r\n";
    const std::string settings =
        "X-Tolvane-Settings-Protocol: 1\r\n"
        "X-Tolvane-Settings-Installation: x\r\n";
    for (const auto& [path, headers] : std::vector<std::pair<std::string, std::string>>{
             {"/mobile/pair", ""},
             {"/api/settings/pairing/automatic", settings},
             {"/api/ai/tactics", page},
             {"/api/view/publish", page},
             {"/api/ostrel/fights", page},
         }) {
        Client client(program.port());
        EXPECT_EQ(answerToHead(client, head(path, headers)), "HTTP/1.1 413 Payload Too Large")
            << path;
    }
    // The page acts on the display host's own refusal code.
    Client publisher(program.port());
    EXPECT_TRUE(publisher.send(head("/api/view/publish", page)));
    EXPECT_EQ(parseReply(publisher.readAll(5s).bytes).body, R"({"code":"too-large"})");
    const std::string wrong = R"({"code":"x"})";
    auto reply = program.running->get(
        "POST /mobile/pair HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n"
        "Content-Length: " +
        std::to_string(wrong.size()) + "\r\n\r\n" + wrong);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 403 Forbidden");
}

}  // namespace
}  // namespace tolvane
