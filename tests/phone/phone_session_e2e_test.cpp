// The phone session over real sockets: phones on the LAN listener, the GM's window on the
// loopback listener, through the server's route chain and answer writer.
#include <gtest/gtest.h>

#include "phone/phone_host_fixture.hpp"
#include "support/eventually.hpp"
#include "support/running_server.hpp"

namespace tolvane {
namespace {

using testing::exchange;
using testing::parseReply;
using testing::PhoneHostTest;
using testing::RunningServer;

// A parsed answer: status line, Content-Type, and the body as JSON, or null when it does not
// parse.
struct HttpAnswer {
    std::string statusLine;
    std::string contentType;
    Json body;
};

// Runs the fixture's host inside a real server. Phones talk on the LAN listener and the GM's
// window on the loopback listener.
class PhoneSessionOverSockets : public PhoneHostTest {
  public:
    // The session file is written on the host's own thread, or, `ownThread` false, where the
    // fixture's writer says (at once, or held back for the test to run).
    void start(bool ownThread = true) {
        // With ownWriter false the fixture's writer runs the session-file writes, so
        // holdBackWrites can stall them.
        ownWriter = ownThread;
        build();
        ServerComponents components;
        // The same host fills both the mobile and mobileLater slots of the server.
        components.mobile = host;
        components.mobileLater = host;
        server = std::make_unique<RunningServer>(std::move(components));
        // The server must report no start-up errors before any request is sent.
        ASSERT_TRUE(server->errors.empty());
        // The LAN listener starts after the loopback one is ready.
        ASSERT_TRUE(testing::eventually([&] { return server->server->boundLanPort() != 0; }));
    }
    void stop() {
        // Releases the server before the host, so a later start() builds a fresh host that loads
        // the saved file from the same folder.
        server.reset();
        host.reset();
    }

    HttpAnswer send(std::uint16_t port, const std::string& method, const std::string& path,
                    const std::string& body = "", const std::string& headers = "") {
        // Every request carries the loopback Host header and a Content-Length, even on the LAN
        // port and even with an empty body.
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n" +
                              headers + "Content-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
        // A body that is not JSON becomes null, so checks on non-JSON answers compare against
        // null.
        auto reply = parseReply(testing::exchange(port, request).bytes);
        return {reply.statusLine, reply.header("Content-Type"),
                json::parse(reply.body).value_or(nullptr)};
    }
    HttpAnswer gm(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& headers = "") {
        return send(server->port(), method, path, body, headers);
    }
    HttpAnswer lan(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& token = "") {
        // A token, when given, is sent as a Bearer Authorization header; with no token the phone
        // sends no header.
        return send(server->server->boundLanPort(), method, path, body,
                    token.empty() ? "" : "Authorization: Bearer " + token + "\r\n");
    }

    std::unique_ptr<RunningServer> server;
};

TEST_F(PhoneSessionOverSockets, PairLockOutUnpairAndRestart) {
    start();
    auto card = gm("GET", "/mobile/host");
    EXPECT_EQ(card.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(card.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(card.body["players"], 0);
    const std::string firstCode = card.body["pairingCode"];

    // The LAN info route answers unauthenticated, but the host card is not found there.
    auto info = lan("GET", "/mobile/info");
    EXPECT_EQ(info.body,
              Json({{"service", "dunmarrow-fraymark-v1"}, {"name", "Tolvane Fraymark"}}));
    EXPECT_EQ(lan("GET", "/mobile/host").body, Json({{"error", "Not found."}}));

    auto paired = lan("POST", "/mobile/pair", Json{{"code", firstCode}, {"name", "Ana"}}.dump());
    ASSERT_EQ(paired.statusLine, "HTTP/1.1 200 OK");
    const std::string ana = paired.body["token"];

    // Wrong codes up to the lock-out, on the host's clock.
    const std::string code = gm("GET", "/mobile/host").body["pairingCode"];
    // A successful pairing draws a new code.
    EXPECT_NE(code, firstCode);
    // Five wrong codes are each refused. The sixth attempt is locked out even though it carries
    // the right code.
    for (int i = 0; i < 5; ++i) {
        auto wrong = lan("POST", "/mobile/pair", R"({"code":"999999"})");
        EXPECT_EQ(wrong.statusLine, "HTTP/1.1 403 Forbidden");
        EXPECT_EQ(wrong.body["error"], "That pairing code has expired or is incorrect.");
    }
    auto locked = lan("POST", "/mobile/pair", Json{{"code", code}, {"name", "Bo"}}.dump());
    EXPECT_EQ(locked.body["error"], "Too many incorrect codes. Wait a minute and try again.");
    // Moving the host's clock by 60000 lifts the lock-out.
    now += 60000;
    auto bo = lan("POST", "/mobile/pair", Json{{"code", code}, {"name", "Bo"}}.dump());
    ASSERT_EQ(bo.statusLine, "HTTP/1.1 200 OK");
    const std::string boToken = bo.body["token"];

    EXPECT_EQ(lan("POST", "/mobile/unpair", "", boToken).body, Json({{"unpaired", true}}));
    // Unpairing the same token again gives 401 with its own message.
    auto again = lan("POST", "/mobile/unpair", "", boToken);
    EXPECT_EQ(again.statusLine, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(again.body["error"], "This Fraymark connection was already removed.");

    // A third phone pairs later: Ana, not heard of since, becomes stale.
    now += 60000;
    const std::string third = gm("GET", "/mobile/host").body["pairingCode"];
    ASSERT_EQ(lan("POST", "/mobile/pair", Json{{"code", third}}.dump()).statusLine,
              "HTTP/1.1 200 OK");
    Json before = gm("GET", "/mobile/host").body;
    // ana and the third phone remain, because bo unpaired. The third phone is connected; ana,
    // silent for longer, is stale.
    EXPECT_EQ(before["players"], 2);
    EXPECT_EQ(before["connected"], 1);
    EXPECT_EQ(before["stale"], 1);

    stop();
    start();
    // After a restart the code, the players and the stale count come back from the file, but
    // connected starts at 0.
    Json after = gm("GET", "/mobile/host").body;
    EXPECT_EQ(after["pairingCode"], before["pairingCode"]);
    EXPECT_EQ(after["players"], 2);
    EXPECT_EQ(after["connected"], 0);
    EXPECT_EQ(after["stale"], 1);
    // ana's token is still honoured after the restart.
    EXPECT_EQ(lan("POST", "/mobile/unpair", "", ana).statusLine, "HTTP/1.1 200 OK");
}

TEST_F(PhoneSessionOverSockets, SharedCharactersConditionsHitPointsAndRolls) {
    start();
    const std::string x = "3f2a9c1e-0000-4000-8000-00000000000a";
    // A phone sheet for character x at a given hit points and revision.
    auto sheet = [&](Json hp, int revision) {
        return Json{{"id", x}, {"name", "Brienne"}, {"hp", std::move(hp)}, {"revision", revision}};
    };
    auto hp = [](int current, int max, int temp) {
        return Json{{"current", current}, {"max", max}, {"temp", temp}};
    };
    auto pairPhone = [&](const char* name) {
        const std::string code = gm("GET", "/mobile/host").body["pairingCode"];
        return lan("POST", "/mobile/pair", Json{{"code", code}, {"name", name}}.dump())
            .body["token"]
            .get<std::string>();
    };
    // A sync posts the phone's sheets plus the operation ids it has applied; acknowledging an id
    // clears it from later changes.
    auto sync = [&](const std::string& token, Json characters, Json acknowledged = Json::array()) {
        return lan("POST", "/mobile/sync",
                   Json{{"characters", std::move(characters)},
                        {"acknowledged", std::move(acknowledged)}}
                       .dump(),
                   token)
            .body;
    };
    const std::string window = "Origin: http://127.0.0.1:8766\r\n";

    const std::string ana = pairPhone("Ana");
    const std::string bo = pairPhone("Bo");
    // The first phone to sync a character becomes its owner, and the reply names that owner by
    // ana's token.
    EXPECT_EQ(sync(ana, {sheet(hp(10, 20, 5), 1)})["characters"][0]["owner"], ana);
    auto list = gm("GET", "/mobile/characters").body["characters"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["connected"], true);

    auto report =
        gm("POST", "/mobile/conditions",
           Json{{"characters", {{{"id", x}, {"conditions", {{{"name", "Poisoned"}}}}}}}}.dump(),
           window);
    EXPECT_EQ(report.body, Json({{"characters", 1}}));
    // 7 damage on current 10 with temp 5: temp absorbs 5, and the remaining 2 take current to 8.
    auto damaged = gm("POST", "/mobile/characters/" + x + "/hp",
                      R"({"action":"damage","amount":7,"operationId":"op-1"})");
    EXPECT_EQ(damaged.body["character"]["hp"], hp(8, 20, 0));

    // A page of another origin cannot change hit points, even with the right Host.
    auto foreign = gm("POST", "/mobile/characters/" + x + "/hp",
                      R"({"action":"damage","amount":7,"operationId":"op-2"})",
                      "Origin: http://127.0.0.1:9999\r\n");
    EXPECT_EQ(foreign.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(foreign.body, Json({{"error", "Not found."}}));

    // The phone, still at revision 1, is kept back and gets the change and its conditions.
    Json behind = sync(ana, {sheet(hp(10, 20, 5), 1)});
    EXPECT_EQ(behind["characters"][0]["revision"], 2);
    EXPECT_EQ(behind["characters"][0]["hp"], hp(8, 20, 0));
    EXPECT_EQ(behind["changes"][0]["operationId"], "op-1");
    EXPECT_EQ(behind["tableConditions"][0]["id"], x);
    EXPECT_TRUE(sync(ana, {sheet(hp(8, 20, 0), 2)}, {"op-1"})["changes"].empty());

    // bo cannot claim a character that ana owns.
    EXPECT_EQ(sync(bo, {sheet(hp(1, 1, 0), 9)})["refused"], Json({x}));

    const std::string roll = Json{
        {"roll",
         {{"id", "7b1e0000-0000-4000-8000-000000000001"},
          {"characterId", x},
          {"title", "Attack"},
          {"total", 17}}}}.dump();
    EXPECT_EQ(lan("POST", "/mobile/roll", roll, ana).body, Json({{"received", true}}));
    EXPECT_EQ(lan("POST", "/mobile/roll", roll, ana).body["duplicate"], true);
    // Draining rolls is not reachable from the LAN.
    EXPECT_EQ(lan("GET", "/mobile/rolls").statusLine, "HTTP/1.1 404 Not Found");
    auto rolls = gm("GET", "/mobile/rolls").body["rolls"];
    ASSERT_EQ(rolls.size(), 1u);
    EXPECT_EQ(rolls[0]["character"], "Brienne");
    EXPECT_TRUE(gm("GET", "/mobile/rolls").body["rolls"].empty());

    ASSERT_EQ(lan("POST", "/mobile/unpair", "", ana).statusLine, "HTTP/1.1 200 OK");
    // Once ana unpairs, bo's sync takes over ownership of x.
    Json taken = sync(bo, {sheet(hp(1, 1, 0), 9)});
    EXPECT_FALSE(taken.contains("refused"));
    EXPECT_EQ(taken["characters"][0]["owner"], bo);

    // The Settings program's reset leaves nothing behind.
    lan("POST", "/mobile/roll", roll, bo);
    ASSERT_TRUE(host->resetLocalData());
    Json card = gm("GET", "/mobile/host").body;
    EXPECT_EQ(card["players"], 0);
    EXPECT_EQ(card["characters"], 0);
    EXPECT_TRUE(gm("GET", "/mobile/rolls").body["rolls"].empty());
    EXPECT_EQ(lan("POST", "/mobile/sync", "{}", bo).statusLine, "HTTP/1.1 401 Unauthorized");
    // The session file no longer contains bo's token text anywhere.
    EXPECT_EQ(fileText().find(bo), std::string::npos);
}

// A request that waits for its answer gives its LAN place back as soon as its phone closes the
// connection: 33 phones in a row give up on a sync held by a stalled disk, and a phone with
// nothing waiting is still served.
TEST_F(PhoneSessionOverSockets, AWaitingRequestWhosePeerClosesGivesItsPlaceBack) {
    // Writes go through the fixture's writer so they can be held back below.
    start(false);
    const std::string x = "3f2a9c1e-0000-4000-8000-00000000000a";
    const std::string code = gm("GET", "/mobile/host").body["pairingCode"];
    const std::string token =
        lan("POST", "/mobile/pair", Json{{"code", code}}.dump()).body["token"].get<std::string>();
    const std::string sheet = Json{
        {"characters",
         {{{"id", x},
           {"name", "Ana"},
           {"hp", {{"current", 5}, {"max", 9}, {"temp", 0}}},
           {"revision", 1}}}}}.dump();
    ASSERT_EQ(lan("POST", "/mobile/sync", sheet, token).statusLine, "HTTP/1.1 200 OK");

    holdBackWrites(true);
    testing::Client window(server->port());
    const std::string change = R"({"action":"damage","amount":1,"operationId":"op-1"})";
    // The window's change is sent without reading its answer, so it waits on the held-back write.
    ASSERT_TRUE(window.send("POST /mobile/characters/" + x +
                            "/hp HTTP/1.1\r\nHost: 127.0.0.1:8766\r\nContent-Length: " +
                            std::to_string(change.size()) + "\r\n\r\n" + change));
    // The change waits for its write before any sync comes.
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(writesMutex);
        return !writes.empty();
    }));
    const std::string sync =
        "POST /mobile/sync HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n"
        "Authorization: Bearer " +
        token + "\r\nContent-Length: " + std::to_string(sheet.size()) + "\r\n\r\n" + sheet;
    // Each sync that waits adds one pending bound to the scheduler, so the count before the loop
    // is the base.
    const std::size_t bounds = scheduler.pending();
    // Each Client is destroyed at the end of its iteration, which closes the connection while its
    // sync is still waiting.
    for (std::size_t i = 1; i <= 33; ++i) {
        testing::Client phone(server->server->boundLanPort());
        ASSERT_TRUE(phone.send(sync));
        // Each waiting sync arms its bound; then its phone gives up.
        ASSERT_TRUE(testing::eventually([&] { return scheduler.pending() == bounds + i; })) << i;
    }
    // All the closed phones' LAN places must be given back, so a further phone is still answered.
    EXPECT_TRUE(testing::eventually([&] { return server->server->openLanConnections() == 0; }));
    EXPECT_EQ(lan("GET", "/mobile/info").statusLine, "HTTP/1.1 200 OK");

    // Releasing the held writes lets the window's change finish with 200.
    runWrites();
    holdBackWrites(false);
    EXPECT_EQ(parseReply(window.readAll(std::chrono::seconds(5)).bytes).statusLine,
              "HTTP/1.1 200 OK");
    // The bounds of the syncs that nobody waits for any more answer nobody.
    scheduler.runAll();
    EXPECT_EQ(lan("POST", "/mobile/sync", sheet, token).statusLine, "HTTP/1.1 200 OK");
}

TEST_F(PhoneSessionOverSockets, ForeignHostOnLoopbackNeverReachesThePhones) {
    start();
    // A request on the loopback port with a foreign Host header is refused and reveals no pairing
    // code.
    auto reply =
        parseReply(testing::exchange(server->port(),
                                     "GET /mobile/host HTTP/1.1\r\nHost: evil.example:8766\r\n\r\n")
                       .bytes);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(reply.body.find("pairingCode"), std::string::npos);
}

// HEAD answers of the session routes have no body, also those that answer once the session
// file is written; the portrait relay's answers always carry theirs.
TEST_F(PhoneSessionOverSockets, HeadAnswersOfTheSessionRoutesHaveNoBody) {
    start();
    // body marks the one relay route whose HEAD answer keeps its body; the session routes must
    // send none.
    const struct {
        std::uint16_t port;
        std::string path;
        bool body;
    } cases[] = {
        {server->port(), "/mobile/host", false},
        {server->server->boundLanPort(), "/mobile/pair", false},
        {server->server->boundLanPort(), "/mobile/sync", false},
        {server->server->boundLanPort(), "/mobile/characters/a/hp", false},
        {server->server->boundLanPort(), "/mobile/generation/cancel", true},
    };
    for (const auto& c : cases) {
        auto reply =
            parseReply(testing::exchange(
                           c.port, "HEAD " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n\r\n")
                           .bytes);
        EXPECT_FALSE(reply.statusLine.empty()) << c.path;
        EXPECT_EQ(reply.body.empty(), !c.body) << c.path << ": " << reply.body;
    }
}

}  // namespace
}  // namespace tolvane
