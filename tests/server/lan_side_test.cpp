/*
 * Drives the server's LAN listener over real sockets, with SlowPhone standing in for the
 * asynchronous mobile routes. Each test builds a LanServer, which puts the SlowPhone into the
 * components, starts a RunningServer and waits until a LAN port is bound. The tests then probe the
 * 32-connection budget, the deadline on reading a head, head and body limits, the refusal of
 * browser headers, peer checks, a taken port and the advertiser, reading the count of held slots
 * through openLanConnections. Teardown resets the server before joining the SlowPhone's answering
 * threads.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "net/device_guard.hpp"
#include "support/eventually.hpp"
#include "support/fake_advertiser.hpp"
#include "support/log_capture.hpp"
#include "support/running_server.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::eventually;
using testing::kOwnHost;
using testing::parseReply;
using testing::RunningServer;

// Records what reached it; answers from another thread after `delay`.
struct SlowPhone : AsyncRoutes {
    // Copied into each answering thread when handle starts it, so a change affects only requests
    // that arrive later.
    std::chrono::milliseconds delay{0};
    // Counts every request that reached the route; the LAN tests expect zero wherever the gate, a
    // limit or the deadline ends a connection first.
    std::atomic<int> calls{0};
    // Only requests flagged local are counted here; anything arriving through the LAN listener
    // should leave this at zero.
    std::atomic<int> localCalls{0};
    // Guards answering, because handle runs on server threads while join runs on the test thread.
    std::mutex m;
    std::vector<std::thread> answering;
    // rfind at position 0 is a prefix test, so only paths starting with "/mobile/" reach this
    // route.
    bool handles(std::string_view path) const override { return path.rfind("/mobile/", 0) == 0; }
    void handle(const Request& request, Completion done) override {
        ++calls;
        if (request.local) ++localCalls;
        std::lock_guard lock(m);
        // The completion is copied into a new thread and called after the delay, so the answer
        // arrives from outside the server's own threads.
        answering.emplace_back([done, delay = delay] {
            std::this_thread::sleep_for(delay);
            done(Answer{200, Json{{"ok", true}}});
        });
    }
    // Swaps the threads out under the lock and joins them outside it, so a handle call arriving
    // meanwhile is not kept waiting on the mutex for a long join.
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m);
            threads.swap(answering);
        }
        for (auto& t : threads) t.join();
    }
};

struct LanServer {
    std::shared_ptr<SlowPhone> phone = std::make_shared<SlowPhone>();
    std::unique_ptr<RunningServer> running;

    explicit LanServer(ServerConfig config = {}, ServerComponents components = {}) {
        // Only mobileLater is overwritten; any other members of the components passed in are kept.
        components.mobileLater = phone;
        running = std::make_unique<RunningServer>(components, config);
        // The LAN port is bound after start returns and reads 0 until then, so the constructor
        // waits up to ten seconds for it.
        EXPECT_TRUE(eventually([&] { return running->server->boundLanPort() != 0; }, 10s));
    }
    // Answers still on their way arrive after the server is gone, and write nothing.
    ~LanServer() {
        // The server goes first so that no further handle call can add a thread after join has
        // swapped the list out.
        running.reset();
        phone->join();
    }
    LocalServer& server() { return *running->server; }
    std::uint16_t lanPort() { return server().boundLanPort(); }
    int open() { return server().openLanConnections(); }
    // Asks for a static file over loopback with the server's own Host header; the tests use it to
    // show the loopback side keeps answering while the LAN side is full or busy.
    bool loopbackAnswers() {
        return running->get("GET /style.css HTTP/1.1\r\n" + std::string(kOwnHost) + "\r\n")
                   .statusLine == "HTTP/1.1 200 OK";
    }
};

ServerConfig withDeadline(std::chrono::milliseconds deadline) {
    ServerConfig config;
    config.lanDeadline = deadline;
    return config;
}

// Builds a complete request with a LAN Host header and the blank line that ends the head; each
// extra header passed in must end in CRLF.
std::string lanGet(const std::string& path, const std::string& headers = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 192.168.1.2:8767\r\n" + headers + "\r\n";
}

TEST(LanSide, DefaultsAreTheFixedLimits) {
    ServerConfig config;
    EXPECT_EQ(config.lanPort, 8767);
    EXPECT_EQ(config.lanDeadline, 10s);
    EXPECT_EQ(config.lanLimit, 32);
    EXPECT_FALSE(config.advertiser);  // nothing is announced unless the program asks
}

// Each of the 32 clients sends only a request line and no blank line, so no head completes and the
// phone route is never called. The 33rd connection is closed with no bytes while loopback still
// answers. The check of at least 1400 ms allows 100 ms of slack under the 1500 ms deadline.
TEST(LanSide, ThirtyThirdConnectionIsClosedAndSlowOnesAreCutAtTheDeadline) {
    LanServer s(withDeadline(1500ms));
    std::vector<std::unique_ptr<Client>> slow;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 32; ++i) {
        slow.push_back(std::make_unique<Client>(s.lanPort()));
        ASSERT_TRUE(slow.back()->send("GET /mobile/x HTTP/1.1\r\n"));
    }
    // The budget must be full before the extra client connects, or it could take a slot still
    // unclaimed.
    ASSERT_TRUE(eventually([&] { return s.open() == 32; }));

    Client extra(s.lanPort());
    auto refused = extra.readAll(1000ms);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.bytes, "");
    EXPECT_TRUE(s.loopbackAnswers());
    EXPECT_EQ(s.open(), 32);

    // Still sending does not keep a connection alive past its deadline.
    for (auto& client : slow) client->send("X-Still: here\r\n");
    for (auto& client : slow) {
        auto cut = client->readAll(5s);
        EXPECT_TRUE(cut.closed);
        EXPECT_EQ(cut.bytes, "");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
    EXPECT_TRUE(eventually([&] { return s.open() == 0; }));
    EXPECT_TRUE(s.loopbackAnswers());
    EXPECT_EQ(s.phone->calls.load(), 0);
}

// Closing one idle client frees exactly one slot: the count drops to 31, one newcomer brings it
// back to 32 and the next is refused, while the first newcomer stays open for 300 ms.
TEST(LanSide, AClosedSlotIsGivenBackOnce) {
    LanServer s;
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 32; ++i) idle.push_back(std::make_unique<Client>(s.lanPort()));
    ASSERT_TRUE(eventually([&] { return s.open() == 32; }));
    idle.front().reset();
    ASSERT_TRUE(eventually([&] { return s.open() == 31; }));

    Client first(s.lanPort());
    ASSERT_TRUE(eventually([&] { return s.open() == 32; }));
    Client second(s.lanPort());
    EXPECT_TRUE(second.readAll(1000ms).closed);
    EXPECT_FALSE(first.readAll(300ms).closed);
    EXPECT_EQ(s.open(), 32);
}

// Seven endings are cycled over 49 connections, seven of each; i = 12, for example, gives kind 5,
// the reset. Afterwards the count must fall to 0 and 32 fresh clients must fit, which a slot kept
// or returned twice would prevent.
TEST(LanSide, EveryWayOfEndingReleasesItsSlot) {
    LanServer s(withDeadline(800ms));
    const std::vector<std::string> endings = {
        lanGet("/nope"),                                                      // answered
        lanGet("/mobile/x", "Origin: http://x\r\n"),                          // gate
        "GET /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",  // framing
        "GET /a b HTTP/1.1\r\n\r\n",                                          // four pieces
        "GET /mobile/x HTTP/1.1\r\n",                                         // half-close
        "GET /mobile/x",                                                      // reset
        "GET /mobile/x HTTP/1.1\r\n",                                         // deadline
    };
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 49; ++i) {
        const std::size_t kind = static_cast<std::size_t>(i) % endings.size();
        auto client = std::make_unique<Client>(s.lanPort());
        ASSERT_TRUE(client->send(endings[kind]));
        // Closes only the sending side, so the server sees end of input on an unfinished head.
        if (kind == 4) client->shutdownWrite();
        if (kind == 5) {
            // A linger of zero seconds makes the close send a reset instead of a normal shutdown.
            linger hard{1, 0};
            setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            client.reset();
            continue;
        }
        clients.push_back(std::move(client));
        // Reset clients are never kept, so batches of at most 16 stay below the limit of 32;
        // readAll waits for each one to be ended.
        if (clients.size() >= 16) {  // stay under the budget
            for (auto& c : clients) c->readAll(3s);
            clients.clear();
        }
    }
    for (auto& c : clients) c->readAll(3s);
    clients.clear();
    ASSERT_TRUE(eventually([&] { return s.open() == 0; }));

    std::vector<std::unique_ptr<Client>> fresh;
    for (int i = 0; i < 32; ++i) fresh.push_back(std::make_unique<Client>(s.lanPort()));
    EXPECT_TRUE(eventually([&] { return s.open() == 32; }));
}

// The request is 50 bytes and each byte is followed by a 50 ms read, so sending it whole would
// take at least 2.5 s, far past the 300 ms deadline. The connection must be cut with no reply, and
// no earlier than 250 ms.
TEST(LanSide, TricklingClientIsCutWithoutAnAnswer) {
    LanServer s(withDeadline(300ms));
    Client client(s.lanPort());
    const std::string request = lanGet("/mobile/x");
    const auto started = std::chrono::steady_clock::now();
    bool cut = false;
    for (char c : request) {
        if (!client.send(std::string(1, c))) break;
        auto reply = client.readAll(50ms);
        if (reply.closed) {
            EXPECT_EQ(reply.bytes, "");
            cut = true;
            break;
        }
    }
    // If a send failed before a close was seen, the connection must still end up closed.
    EXPECT_TRUE(cut || client.readAll(2s).closed);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_EQ(s.phone->calls.load(), 0);
}

// A head that never ends is dropped once it passes the head limit, long before the deadline
// and before ten megabytes of it are held; its slot comes back.
TEST(LanSide, AnEndlessHeadIsDroppedAtItsLimit) {
    // A 60 s deadline leaves only the head limit to end this. Each line is 1010 bytes, and the
    // block grows to 65 lines, 65650 bytes, the first size at or above 64 KiB.
    LanServer s(withDeadline(60s));
    Client client(s.lanPort());
    const auto started = std::chrono::steady_clock::now();
    client.send("POST /mobile/sync HTTP/1.1\r\nHost: 192.168.1.2:8767\r\n");
    const std::string line = "X-Fill: " + std::string(1000, 'a') + "\r\n";
    std::string block;
    while (block.size() < 64 * 1024) block += line;
    // Sending stops after ten million bytes or as soon as a send fails because the server has
    // closed.
    for (std::size_t sent = 0; sent < 10'000'000 && client.send(block); sent += block.size()) {
    }
    const auto reply = client.readAll(10s);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_TRUE(eventually([&] { return s.open() == 0; }, 5s));
    EXPECT_EQ(s.phone->calls.load(), 0);
}

// The head arrives split, 150 ms apart, and completes within the 300 ms deadline. The route then
// answers after 1000 ms and the reply still arrives, so the deadline does not cut a request whose
// head is complete.
TEST(LanSide, ACompleteRequestOutlivesTheDeadline) {
    LanServer s(withDeadline(300ms));
    s.phone->delay = 1000ms;
    Client client(s.lanPort());
    ASSERT_TRUE(client.send("GET /mobile/x HTTP/1.1\r\n"));
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(client.send("Host: 10.0.0.2:8767\r\n\r\n"));
    auto reply = parseReply(client.readAll(5s).bytes);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body, "{\"ok\":true}");
    EXPECT_EQ(s.phone->localCalls.load(), 0);  // the LAN listener says local = false
    EXPECT_TRUE(eventually([&] { return s.open() == 0; }));
}

TEST(LanSide, BrowserRequestsGetTheExactRefusal) {
    LanServer s;
    // Content-Length 20 is the length of the JSON body {"code":"forbidden"}.
    const std::string refusal =
        "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n"
        "Content-Length: 20\r\n\r\n{\"code\":\"forbidden\"}";
    // Any casing, a space before the colon or a bare name with no value all count as the header;
    // each is tried with GET and with OPTIONS.
    for (const char* header : {"Origin: http://x\r\n", "ORIGIN : x\r\n", "origin\r\n",
                               "Sec-Fetch-Site: none\r\n", "sec-fetch-site: same-origin\r\n"}) {
        EXPECT_EQ(testing::exchange(s.lanPort(), lanGet("/mobile/x", header)).bytes, refusal)
            << header;
        EXPECT_EQ(testing::exchange(s.lanPort(),
                                    "OPTIONS /mobile/x HTTP/1.1\r\n" + std::string(header) + "\r\n")
                      .bytes,
                  refusal);
    }
    // The refusal happens before routing, so the phone route is never reached.
    EXPECT_EQ(s.phone->calls.load(), 0);
    // X-Origin is no browser header.
    EXPECT_EQ(
        parseReply(testing::exchange(s.lanPort(), lanGet("/mobile/x", "X-Origin: a\r\n")).bytes)
            .statusLine,
        "HTTP/1.1 200 OK");
}

// Every case runs over IPv4 and IPv6. Only /mobile/state reaches the phone route, giving 2 calls
// in all; /api/appearance, which loopback answers, is not found over the LAN, and OPTIONS gets 204
// with no body.
TEST(LanSide, LanRoutesEndInTheLanSlot) {
    LanServer s;
    struct Case {
        std::string request;
        std::string statusLine;
        std::string body;
    };
    const Case cases[] = {
        {lanGet("/api/appearance"), "HTTP/1.1 404 Not Found", "Not found"},
        {lanGet("/"), "HTTP/1.1 404 Not Found", "Not found"},
        {"POST / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "Not found"},
        {"OPTIONS /x HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content", ""},
        {lanGet("/mobile/state"), "HTTP/1.1 200 OK", "{\"ok\":true}"},
    };
    for (bool ipv6 : {false, true}) {
        for (const auto& c : cases) {
            Client client(s.lanPort(), ipv6);
            ASSERT_TRUE(client.connected()) << "IPv6 " << ipv6;
            ASSERT_TRUE(client.send(c.request));
            auto reply = parseReply(client.readAll(5s).bytes);
            EXPECT_EQ(reply.statusLine, c.statusLine) << c.request;
            EXPECT_EQ(reply.body, c.body) << c.request;
        }
    }
    EXPECT_EQ(s.phone->localCalls.load(), 0);
    EXPECT_EQ(s.phone->calls.load(), 2);
}

// Takes bodies of up to 1024 bytes on "/upload" and none on "/nobody".
struct Uploads : SyncRoutes {
    std::mutex m;
    std::vector<std::string> bodies;
    // A path other than the two returns nullopt, which the server answers as not found.
    std::optional<Answer> handle(const Request& request) override {
        if (request.path != "/upload" && request.path != "/nobody") return std::nullopt;
        std::lock_guard lock(m);
        bodies.push_back(request.body);
        return Answer{200, Json{{"bytes", request.body.size()}}};
    }
    // The limit is decided from the head alone: 1024 bytes for "/upload", none for "/nobody", and
    // nullopt for any other path.
    std::optional<BodyLimit> bodyLimit(const Request& head) const override {
        if (head.path == "/upload") return 1024;
        if (head.path == "/nobody") return 0;
        return std::nullopt;
    }
};

// Everything the head decides is answered before a byte of the body is read: the clients send
// the head of a ten-megabyte request and nothing more.
TEST(LanSide, TheHeadIsJudgedBeforeTheBodyIsRead) {
    // LanServer still adds the SlowPhone as mobileLater beside this synchronous route.
    auto uploads = std::make_shared<Uploads>();
    ServerComponents components;
    components.mobile = uploads;
    LanServer s({}, components);
    // Only the head is sent and no body follows, so any case that waited for the body would see
    // nothing within ten seconds and fail.
    const std::string huge = "Content-Length: 10000000\r\n\r\n";
    const struct {
        std::string head;
        std::string statusLine;
        std::string body;
    } cases[] = {
        {"POST /upload HTTP/1.1\r\nOrigin: http://x\r\n" + huge, "HTTP/1.1 403 Forbidden",
         R"({"code":"forbidden"})"},
        {"POST /elsewhere HTTP/1.1\r\n" + huge, "HTTP/1.1 404 Not Found", "Not found"},
        {"POST /upload HTTP/1.1\r\n" + huge, "HTTP/1.1 413 Payload Too Large",
         R"({"error":"Request too large."})"},
        {"POST /upload HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", "HTTP/1.1 413 Payload Too Large",
         R"({"error":"Request too large."})"},
        {"POST /nobody HTTP/1.1\r\n" + huge, "HTTP/1.1 200 OK", R"({"bytes":0})"},
        // A body in a transfer coding is not read as an empty one.
        {"POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request", R"({"code":"bad-request"})"},
        {"POST /nobody HTTP/1.1\r\ntransfer-encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 400 Bad Request", R"({"code":"bad-request"})"},
    };
    for (const auto& c : cases) {
        Client client(s.lanPort());
        ASSERT_TRUE(client.send(c.head));
        const auto reply = parseReply(client.readAll(10s).bytes);
        EXPECT_EQ(reply.statusLine, c.statusLine) << c.head;
        EXPECT_EQ(reply.body, c.body) << c.head;
    }
    // A body the route takes is read whole.
    const auto taken = parseReply(testing::exchange(s.lanPort(),
                                                    "POST /upload HTTP/1.1\r\n"
                                                    "Content-Length: 1024\r\n\r\n" +
                                                        std::string(1024, 'x'))
                                      .bytes);
    EXPECT_EQ(taken.body, R"({"bytes":1024})");
    std::lock_guard lock(uploads->m);
    // Only the "/nobody" request without a transfer coding and the whole 1024-byte upload reach
    // handle; the refused, oversized and transfer-coded requests never do.
    EXPECT_EQ(uploads->bodies, (std::vector<std::string>{"", std::string(1024, 'x')}));
    EXPECT_EQ(s.phone->calls.load(), 0);
}

// In the first phase each peer maps to a foreign address and is closed with no bytes and no slot,
// and peerText is asked exactly once per connection. In the second phase the first question, at
// acceptance, gives an odd count and the private address; the second, at the gate, gives an even
// count and is refused with 403.
TEST(LanSide, RefusedPeersAreClosedAtOnceWithoutASlot) {
    ServerConfig config;
    std::atomic<int> asked{0};
    std::atomic<bool> foreign{true};
    config.lanPeers.peerText = [&](const asio::ip::tcp::endpoint&) -> std::optional<std::string> {
        ++asked;
        if (foreign) return "8.8.8.8";
        // Allowed at acceptance, no longer at the gate.
        return asked % 2 == 1 ? "192.168.1.9" : "203.0.113.5";
    };
    LanServer s(config);
    for (int i = 0; i < 40; ++i) {
        Client client(s.lanPort());
        ASSERT_TRUE(client.send(lanGet("/mobile/x")));
        auto reply = client.readAll(2s);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, "");
        EXPECT_EQ(s.open(), 0);
    }
    EXPECT_EQ(asked.load(), 40);

    foreign = false;
    asked = 0;
    auto reply = parseReply(testing::exchange(s.lanPort(), lanGet("/mobile/x")).bytes);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(s.phone->calls.load(), 0);
    EXPECT_TRUE(eventually([&] { return s.open() == 0; }));
}

// An IPv4 peer never asks for the host's IPv6 addresses; an IPv6 peer asks twice.
TEST(LanSide, HostsIPv6PrefixIsAskedOnlyForIPv6Peers) {
    ServerConfig config;
    std::atomic<int> asked{0};
    std::atomic<bool> v6{false};
    config.lanPeers.peerText = [&](const asio::ip::tcp::endpoint&) -> std::optional<std::string> {
        return v6 ? "2001:db8::5" : "10.0.0.5";
    };
    config.lanPeers.localIPv6 = [&] {
        ++asked;
        // A list of one sixteen-byte address, built anew each time it is asked for.
        FraymarkDeviceGuard::IPv6List list(1, FraymarkDeviceGuard::AddressBytes(16, 0));
        list[0][0] = 0x20;
        list[0][1] = 0x01;
        list[0][2] = 0x0d;
        list[0][3] = 0xb8;
        list[0][15] = 1;
        return list;
    };
    LanServer s(config);
    EXPECT_EQ(parseReply(testing::exchange(s.lanPort(), lanGet("/mobile/x")).bytes).statusLine,
              "HTTP/1.1 200 OK");
    EXPECT_EQ(asked.load(), 0);
    v6 = true;
    EXPECT_EQ(parseReply(testing::exchange(s.lanPort(), lanGet("/mobile/x")).bytes).statusLine,
              "HTTP/1.1 200 OK");
    EXPECT_EQ(asked.load(), 2);  // at acceptance and at the gate
}

// A second server given the first one's LAN port fails to bind it. The failure is logged once,
// start still reports ready with no error, the display starts once, the LAN port reads 0 and
// nothing is announced. Loopback port 0 takes any free port, which still answers.
TEST(LanSide, TakenPortIsLoggedOnceAndTheRestRunsOn) {
    LanServer first;
    testing::LogCapture logs;
    ServerConfig config;
    config.lanPort = first.lanPort();
    auto mainQueue = std::make_shared<LoopMainQueue>();
    config.mainQueue = mainQueue;
    config.loopbackPort = 0;
    auto advertiser = std::make_shared<testing::FakeAdvertiser>();
    config.advertiser = advertiser;
    std::atomic<int> displayStarts{0};
    ServerComponents components;
    components.startDisplayIfSaved = [&] { ++displayStarts; };
    auto second = LocalServer::create(first.running->dist.path(), components, config);
    std::vector<std::string> errors;
    int ready = 0;
    second->start([&] { ++ready; }, [&](std::string e) { errors.push_back(e); });
    ASSERT_TRUE(eventually([&] {
        // The start callbacks are delivered through this queue, so it must be drained for ready to
        // count up.
        mainQueue->drain();
        return ready == 1 && !logs.lines().empty();
    }));
    // Waits and drains again so that a second log line, had there been one, would show in the
    // check below.
    std::this_thread::sleep_for(100ms);
    mainQueue->drain();
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"Fraymark local Wi-Fi host failed: Address already in use"});
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(displayStarts.load(), 1);
    EXPECT_EQ(second->boundLanPort(), 0);
    EXPECT_TRUE(advertiser->events().empty());  // nothing to announce
    auto reply =
        parseReply(testing::exchange(second->boundLoopbackPort(),
                                     "GET /style.css HTTP/1.1\r\n" + std::string(kOwnHost) + "\r\n")
                       .bytes);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
}

// The advertiser publishes the bound port once and withdraws after stop, which also closes the LAN
// port.
TEST(LanSide, AdvertisesTheBoundPortAndWithdrawsOnStop) {
    auto advertiser = std::make_shared<testing::FakeAdvertiser>();
    ServerConfig config;
    config.advertiser = advertiser;
    LanServer s(config);
    ASSERT_TRUE(eventually([&] { return !advertiser->events().empty(); }));
    EXPECT_EQ(advertiser->events(),
              std::vector<std::string>{"publish Tolvane Fraymark _dunmarrow-fraymark._tcp " +
                                       std::to_string(s.lanPort())});
    s.server().stop();
    EXPECT_TRUE(eventually([&] { return advertiser->events().size() == 2; }));
    EXPECT_EQ(advertiser->events().back(), "withdraw");
    // The LAN port is closed.
    Client late(s.lanPort());
    EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace tolvane
