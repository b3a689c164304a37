// A whole session over real loopback sockets: the game master's page talks to the local
// server, a device talks to the display listener, and the host is built again from its files.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "display/display_host.hpp"
#include "display/display_listener_hooks.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "support/test_env.hpp"

namespace tolvane::testing {
namespace {

// Status and parsed body of one reply: status 0 when the reply is too short, a null body when it
// is not JSON.
struct Answer {
    int status = 0;
    Json body;
};

// The status code sits at bytes 9 to 11 of the status line: "HTTP/1.1 413 ..." gives 413; fewer
// than 12 bytes, e.g. a closed connection, leave status 0.
Answer answerOf(const RawReply& raw) {
    Answer a;
    if (raw.bytes.size() < 12) return a;
    a.status = std::stoi(raw.bytes.substr(9, 3));
    auto reply = parseReply(raw.bytes);
    auto parsed = json::parse(reply.body);
    a.body = parsed ? *parsed : Json();
    return a;
}

// Builds the parts in the order they need: listener hooks first so the host can be given them,
// then the host, which the hooks then serve, then the local server, whose components start sharing
// from the saved setting and shut the host down.
class Session {
  public:
    explicit Session(const std::filesystem::path& folder, std::uint16_t port = 0) {
        // Port 0 lets the system choose a free port; the port test passes one it holds instead.
        hooks = FraymarkDisplayListenerHooks::create(port, std::nullopt);
        FraymarkDisplayHost::Options o;
        o.folder = folder;
        o.hostName = [] { return std::string("Test Computer"); };
        o.addresses = [] { return std::vector<std::string>{}; };
        o.listener = hooks->hooks();
        host = FraymarkDisplayHost::create(std::move(o));
        hooks->serve(host);
        ServerComponents components;
        components.displayHost = host;
        // The lambdas hold their own shared_ptr to the host, so it lives as long as the server's
        // components.
        components.startDisplayIfSaved = [h = host] { h->startIfSaved(); };
        components.shutdownDisplay = [h = host] { h->shutdown(); };
        ServerConfig config;
        config.lanEnabled = false;
        server = std::make_unique<RunningServer>(components, config);
    }
    // Waits up to 200 × 5 ms = 1 s for the listener to unbind after the server stops.
    ~Session() {
        server->server->stop();
        // Let the listener's queued stop run before the next session binds.
        for (int i = 0; i < 200 && hooks->boundPort() != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    Answer gm(const std::string& method, const std::string& path, const std::string& body = "") {
        // The Host and Origin headers name the same fixed address and port whatever port the
        // server really uses, so the request reads as coming from the page itself.
        std::string bytes = method + " " + path +
                            " HTTP/1.1\r\nHost: 127.0.0.1:8766\r\nX-Tolvane-Fraymark: 1\r\n"
                            "Origin: http://127.0.0.1:8766\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
        return answerOf(exchange(server->port(), bytes));
    }

    // extra defaults to the protocol header; an empty string leaves it out, as the 426 and info
    // requests do. A non-empty token adds a Bearer header.
    Answer device(const std::string& method, const std::string& path, const std::string& body,
                  const std::string& token = "",
                  const std::string& extra = "X-Tolvane-Protocol: 2\r\n") {
        std::string headers = "Host: 127.0.0.1:8768\r\n" + extra;
        if (!token.empty()) headers += "Authorization: Bearer " + token + "\r\n";
        std::string bytes = method + " " + path + " HTTP/1.1\r\n" + headers +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return answerOf(exchange(devicePort(), bytes));
    }

    // Waits up to 400 × 5 ms = 2 s for the listener to bind, and returns 0 if it never did.
    std::uint16_t devicePort() {
        for (int i = 0; i < 400 && hooks->boundPort() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return hooks->boundPort();
    }

    // Claims with a fixed body and returns the issued token, or an empty string when the claim
    // failed, after a non-fatal check of the status.
    std::string pair(const std::string& code, const std::string& name) {
        Json claim{{"deviceName", name},
                   {"code", code},
                   {"scope", "fraymark.player-view"},
                   {"platform", "ios"},
                   {"appVersion", "3.1"}};
        auto r = device("POST", "/pair/v1/claim", claim.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body.value("token", "");
    }

    std::shared_ptr<FraymarkDisplayListenerHooks> hooks;
    std::shared_ptr<FraymarkDisplayHost> host;
    std::unique_ptr<RunningServer> server;
};

TEST(DeviceSession, WholeSessionAndRestart) {
    TempFolder data;
    const auto folder = data / "Fraymark";
    std::string kept;
    std::string removed;
    {
        Session s(folder);
        EXPECT_EQ(s.hooks->boundPort(), 0);  // nothing listens until sharing is turned on
        auto on = s.gm("POST", "/api/devices/listening", R"({"enabled":true})");
        ASSERT_EQ(on.status, 200) << on.body;
        EXPECT_EQ(on.body["listening"], true);
        ASSERT_NE(s.devicePort(), 0);

        auto invite = s.gm("POST", "/api/devices/invite", R"({"scope":"fraymark.player-view"})");
        ASSERT_EQ(invite.status, 200);
        const std::string code = invite.body["code"];
        // Info answers even without the protocol header or a token.
        auto info = s.device("GET", "/pair/v1/info", "", "", "");
        ASSERT_EQ(info.status, 200);
        EXPECT_EQ(info.body["hostName"], "Test Computer");
        EXPECT_GT(info.body["invite"]["expiresInMs"].get<std::int64_t>(), 0);

        removed = s.pair(code, "Tablet");
        kept = s.pair(code, "Phone");
        auto list = s.gm("GET", "/api/devices");
        ASSERT_EQ(list.body["devices"].size(), 2u);
        // Devices just paired are listed as connected, and no token hash reaches the list.
        EXPECT_EQ(list.body["devices"][0]["connected"], true);
        EXPECT_EQ(list.body.dump().find("tokenHash"), std::string::npos);
        const std::string firstId = list.body["devices"][0]["id"];
        // Approves the first listed device, the one paired as "Tablet", whose token `removed`
        // polls below.
        auto approve = s.gm("POST", "/api/devices/approve",
                            Json{{"deviceId", firstId}, {"allow", true}}.dump());
        EXPECT_EQ(approve.status, 200);

        // Poll by revision: a publish moves it, an unchanged view says so.
        auto first = s.device("POST", "/view/v1/state", R"({"since":null})", removed);
        ASSERT_EQ(first.status, 200) << first.body;
        // r0 is the revision before the publish; each publish and each roll moves it.
        const auto r0 = first.body["revision"];
        Json publish{
            {"showWholeOrder", false},
            {"state",
             {{"roster", Json::array({Json{{"id", "a"}, {"kind", "character"}, {"name", "Ann"}}})},
              {"order", Json::array({"a"})}}}};
        EXPECT_EQ(s.gm("POST", "/api/view/publish", publish.dump()).status, 200);
        auto moved = s.device("POST", "/view/v1/state", Json{{"since", r0}}.dump(), removed);
        ASSERT_EQ(moved.status, 200);
        EXPECT_NE(moved.body["revision"], r0);
        auto same = s.device("POST", "/view/v1/state",
                             Json{{"since", moved.body["revision"]}}.dump(), removed);
        EXPECT_EQ(same.body["unchanged"], true);
        Json roll{{"roll",
                   {{"id", "0123456789abcdef"},
                    {"title", "Attack"},
                    {"total", 17},
                    {"dice", Json::array({Json{{"sides", 20}, {"values", {12}}}})},
                    {"character", "Ann"},
                    {"outcome", "Hit"},
                    {"success", true},
                    {"criticalFailure", false}}}};
        auto rolled = s.gm("POST", "/api/view/roll", roll.dump());
        EXPECT_EQ(rolled.status, 200) << rolled.body;
        auto withRoll = s.device("POST", "/view/v1/state",
                                 Json{{"since", moved.body["revision"]}}.dump(), removed);
        EXPECT_NE(withRoll.body["revision"], moved.body["revision"]);

        // Refused paths.
        EXPECT_EQ(s.device("POST", "/view/v1/state", "{}", removed,
                           "X-Tolvane-Protocol: 2\r\nOrigin: http://127.0.0.1:8766\r\n")
                      .status,
                  403);
        EXPECT_EQ(s.device("POST", "/view/v1/state", "{}", removed, "").status, 426);
        // Each listener knows only its own routes: the game master's API is 404 on the device port
        // and the device routes are 404 on the local server.
        EXPECT_EQ(s.device("GET", "/api/devices", "", "", "").status, 404);
        EXPECT_EQ(s.gm("GET", "/pair/v1/info").status, 404);
        EXPECT_EQ(s.gm("POST", "/view/v1/state", "{}").status, 404);
        // The declared length alone exceeds the limit, so the 413 comes without a body being sent.
        auto tooLarge = answerOf(exchange(s.devicePort(),
                                          "POST /view/v1/state HTTP/1.1\r\nX-Tolvane-Protocol: "
                                          "2\r\nContent-Length: 2000\r\n\r\n"));
        EXPECT_EQ(tooLarge.status, 413);

        // Revoke: the device is told so.
        EXPECT_EQ(s.gm("POST", "/api/devices/revoke", Json{{"deviceId", firstId}}.dump()).status,
                  200);
        auto gone = s.device("POST", "/view/v1/state", R"({"since":null})", removed);
        EXPECT_EQ(gone.status, 401);
        EXPECT_EQ(gone.body["code"], "revoked");
    }
    {
        // A new run: sharing resumes from the setting, pairings and revocations are kept.
        Session s(folder);
        ASSERT_NE(s.devicePort(), 0);
        EXPECT_EQ(s.gm("GET", "/api/devices").body["listening"], true);
        EXPECT_EQ(s.device("POST", "/pair/v1/session", "{}", kept).status, 200);
        EXPECT_EQ(s.device("POST", "/pair/v1/session", "{}", removed).body["code"], "revoked");
        // Release deletes the paired device, after which its token is "unknown", not revoked.
        EXPECT_EQ(s.device("POST", "/pair/v1/release", "{}", kept).body["released"], true);
        EXPECT_EQ(s.device("POST", "/pair/v1/session", "{}", kept).body["code"], "unknown");
        auto off = s.gm("POST", "/api/devices/listening", R"({"enabled":false})");
        EXPECT_EQ(off.body["listening"], false);
    }
}

TEST(DeviceSession, PortTakenAnswersPortInUseAndKeepsSharingOff) {
    TempFolder data;
    // Hold a port on every address, as another program would.
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io);
    std::error_code ec;
    holder.open(asio::ip::tcp::v6(), ec);
    if (!ec) holder.bind(asio::ip::tcp::endpoint(asio::ip::tcp::v6(), 0), ec);
    if (ec) {  // no IPv6 on this machine: the listener falls back to IPv4 as well
        holder.close(ec);
        holder.open(asio::ip::tcp::v4());
        holder.bind(asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
    }
    holder.listen();
    const auto taken = holder.local_endpoint().port();
    // The session's listener is given the held port, so turning sharing on fails to bind.
    Session s(data / "Fraymark", taken);
    auto on = s.gm("POST", "/api/devices/listening", R"({"enabled":true})");
    EXPECT_EQ(on.status, 409);
    EXPECT_EQ(on.body["code"], "port-in-use");
    EXPECT_EQ(on.body["error"], "Port 8768 is in use on this computer.");
    EXPECT_EQ(s.gm("GET", "/api/devices").body["listening"], false);
    // A failed start writes no settings file.
    EXPECT_FALSE(std::filesystem::exists(data / "Fraymark" / "display-settings.json"));
}

// A device reads the refusal of a head even when it writes its whole body first, and a
// device that waits to be told to send its body is told so only when its head is taken.
TEST(DeviceSession, HeadsAreAnsweredAsADeviceSendsItsBody) {
    TempFolder data;
    Session s(data / "Fraymark");
    ASSERT_EQ(s.gm("POST", "/api/devices/listening", R"({"enabled":true})").status, 200);
    auto invite = s.gm("POST", "/api/devices/invite", R"({"scope":"fraymark.player-view"})");
    ASSERT_EQ(invite.status, 200);
    auto claimHead = [](std::size_t length, const std::string& extra = "") {
        return "POST /pair/v1/claim HTTP/1.1\r\nHost: 127.0.0.1:8768\r\n"
               "X-Tolvane-Protocol: 2\r\n" +
               extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    // The exact bytes the guard sends for a body over the limit; each refusal below must match
    // them in full.
    const std::string tooLarge =
        FraymarkDeviceGuard::response(413, FraymarkDeviceGuard::tooLarge());

    // The refusal is written before the body comes, which the device writes as its HTTP stack
    // would, a piece at a time, before it reads.
    const std::size_t length = 300000;
    const std::size_t piece = 16384;
    Client whole(s.devicePort());
    ASSERT_TRUE(whole.send(claimHead(length)));
    // The pause lets the listener read the head and answer before the body arrives; the answer
    // must still be readable after the whole body is written.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (std::size_t sent = 0; sent < length; sent += piece) {
        ASSERT_TRUE(whole.send(std::string(std::min(piece, length - sent), ' '))) << sent;
    }
    EXPECT_EQ(whole.readAll(std::chrono::seconds(5)).bytes, tooLarge);

    const std::string expect = "Expect: 100-continue\r\n";
    Client oversized(s.devicePort());
    // With Expect: 100-continue and a 5000-byte length over the limit, the refusal comes in place
    // of a Continue.
    ASSERT_TRUE(oversized.send(claimHead(5000, expect)));
    EXPECT_EQ(oversized.readAll(std::chrono::seconds(5)).bytes, tooLarge);

    const std::string claim = Json{
        {"deviceName", "Hall"},
        {"code", invite.body["code"]},
        {"scope", "fraymark.player-view"},
        {"platform", "ios"},
        {"appVersion", "3.1"}}.dump();
    Client waiting(s.devicePort());
    ASSERT_TRUE(waiting.send(claimHead(claim.size(), expect)));
    // A length within the limit gets the interim Continue line first; only then is the body sent
    // and the claim answered.
    EXPECT_EQ(waiting.readAll(std::chrono::milliseconds(300)).bytes,
              "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(waiting.send(claim));
    const auto claimed = answerOf(waiting.readAll(std::chrono::seconds(5)));
    EXPECT_EQ(claimed.status, 200) << claimed.body;
    EXPECT_EQ(claimed.body["name"], "Hall");
}

// A device that trickles its request one byte at a time costs one reading of the computer's
// interfaces per connection, however many reads its request takes, and still gets its answer.
TEST(DeviceSession, ATrickledRequestEnumeratesTheInterfacesOncePerConnection) {
    TempFolder data;
    std::atomic<int> enumerations{0};
    // Counts each reading of the local IPv6 addresses; the same counter is given to the listener's
    // peer check and to the host, so both are counted.
    auto counted = [&enumerations] {
        ++enumerations;
        return FraymarkDeviceGuard::IPv6List{};
    };
    auto hooks = FraymarkDisplayListenerHooks::create(0, std::nullopt, [counted] {
        FraymarkDisplayListener::Options options;
        options.peers.localIPv6 = counted;
        return options;
    });
    FraymarkDisplayHost::Options o;
    o.folder = data / "Fraymark";
    o.hostName = [] { return std::string("Test Computer"); };
    o.addresses = [] { return std::vector<std::string>{}; };
    o.localIPv6 = counted;
    o.listener = hooks->hooks();
    auto host = FraymarkDisplayHost::create(std::move(o));
    hooks->serve(host);
    // Stays -1 until the start callback runs, then 1 on success and 0 on failure.
    std::atomic<int> started{-1};
    hooks->hooks().start([&](bool ok) { started = ok ? 1 : 0; });
    ASSERT_TRUE(eventually([&] { return started != -1; }));
    ASSERT_EQ(started, 1);

    const std::string request =
        "GET /pair/v1/info HTTP/1.1\r\nHost: x\r\nX-Tolvane-Protocol: 2\r\n\r\n";
    for (int connection = 1; connection <= 2; ++connection) {
        // Each pass opens a new IPv6 connection and sends the request one byte at a time with 2 ms
        // pauses; after it, the count equals the number of connections made so far.
        Client client(hooks->boundPort(), /*ipv6=*/true);
        ASSERT_TRUE(client.connected());
        for (char c : request) {
            ASSERT_TRUE(client.send(std::string(1, c)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const auto reply = answerOf(client.readAll(std::chrono::seconds(5)));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body["service"], "tolvane-mobile-pairing-v1");
        EXPECT_EQ(enumerations.load(), connection);
    }
    // Stops the listener and waits up to 1 s for it to unbind before the hooks go away.
    hooks->hooks().stop();
    for (int i = 0; i < 200 && hooks->boundPort() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace
}  // namespace tolvane::testing
