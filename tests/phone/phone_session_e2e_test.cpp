// The phone session over real sockets: phones on the LAN listener, the GM's window on the
// loopback listener, through the server's route chain and answer writer.
#include <gtest/gtest.h>

#include "phone/phone_host_fixture.hpp"
#include "support/running_server.hpp"

namespace tolvane {
namespace {

using testing::exchange;
using testing::parseReply;
using testing::PhoneHostTest;
using testing::RunningServer;

struct HttpAnswer {
    std::string statusLine;
    std::string contentType;
    Json body;
};

class PhoneSessionOverSockets : public PhoneHostTest {
  public:
    void start() {
        build();
        ServerComponents components;
        components.mobile = host;
        server = std::make_unique<RunningServer>(std::move(components));
        ASSERT_TRUE(server->errors.empty());
    }
    void stop() {
        server.reset();
        host.reset();
    }

    HttpAnswer send(std::uint16_t port, const std::string& method, const std::string& path,
                    const std::string& body = "", const std::string& headers = "") {
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n" +
                              headers + "Content-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
        auto reply = parseReply(testing::exchange(port, request).bytes);
        return {reply.statusLine, reply.header("Content-Type"),
                json::parse(reply.body).value_or(nullptr)};
    }
    HttpAnswer gm(const std::string& method, const std::string& path,
                  const std::string& body = "") {
        return send(server->port(), method, path, body);
    }
    HttpAnswer lan(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& token = "") {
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

    auto info = lan("GET", "/mobile/info");
    EXPECT_EQ(info.body,
              Json({{"service", "dunmarrow-fraymark-v1"}, {"name", "Tolvane Fraymark"}}));
    EXPECT_EQ(lan("GET", "/mobile/host").body, Json({{"error", "Not found."}}));

    auto paired = lan("POST", "/mobile/pair", Json{{"code", firstCode}, {"name", "Ana"}}.dump());
    ASSERT_EQ(paired.statusLine, "HTTP/1.1 200 OK");
    const std::string ana = paired.body["token"];

    // Wrong codes up to the lock-out, on the host's clock.
    const std::string code = gm("GET", "/mobile/host").body["pairingCode"];
    EXPECT_NE(code, firstCode);
    for (int i = 0; i < 5; ++i) {
        auto wrong = lan("POST", "/mobile/pair", R"({"code":"999999"})");
        EXPECT_EQ(wrong.statusLine, "HTTP/1.1 403 Forbidden");
        EXPECT_EQ(wrong.body["error"], "That pairing code has expired or is incorrect.");
    }
    auto locked = lan("POST", "/mobile/pair", Json{{"code", code}, {"name", "Bo"}}.dump());
    EXPECT_EQ(locked.body["error"], "Too many incorrect codes. Wait a minute and try again.");
    now += 60000;
    auto bo = lan("POST", "/mobile/pair", Json{{"code", code}, {"name", "Bo"}}.dump());
    ASSERT_EQ(bo.statusLine, "HTTP/1.1 200 OK");
    const std::string boToken = bo.body["token"];

    EXPECT_EQ(lan("POST", "/mobile/unpair", "", boToken).body, Json({{"unpaired", true}}));
    auto again = lan("POST", "/mobile/unpair", "", boToken);
    EXPECT_EQ(again.statusLine, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(again.body["error"], "This Fraymark connection was already removed.");

    // A third phone pairs later: Ana, not heard of since, becomes stale.
    now += 60000;
    const std::string third = gm("GET", "/mobile/host").body["pairingCode"];
    ASSERT_EQ(lan("POST", "/mobile/pair", Json{{"code", third}}.dump()).statusLine,
              "HTTP/1.1 200 OK");
    Json before = gm("GET", "/mobile/host").body;
    EXPECT_EQ(before["players"], 2);
    EXPECT_EQ(before["connected"], 1);
    EXPECT_EQ(before["stale"], 1);

    stop();
    start();
    Json after = gm("GET", "/mobile/host").body;
    EXPECT_EQ(after["pairingCode"], before["pairingCode"]);
    EXPECT_EQ(after["players"], 2);
    EXPECT_EQ(after["connected"], 0);
    EXPECT_EQ(after["stale"], 1);
    EXPECT_EQ(lan("POST", "/mobile/unpair", "", ana).statusLine, "HTTP/1.1 200 OK");
}

TEST_F(PhoneSessionOverSockets, ForeignHostOnLoopbackNeverReachesThePhones) {
    start();
    auto reply =
        parseReply(testing::exchange(server->port(),
                                     "GET /mobile/host HTTP/1.1\r\nHost: evil.example:8766\r\n\r\n")
                       .bytes);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(reply.body.find("pairingCode"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
