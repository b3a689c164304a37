/*
 * Exercises the display listener over real loopback sockets. Each test starts a listener on a port
 * through the fixture, drives it with test clients, and checks three things: the bytes that come
 * back, whether the connection closed, and how many connections stay open. The fixture's handler
 * factory builds one feed per connection. Each feed gathers the chunks, records every call under a
 * mutex, and answers through a verdict the test sets, or with a fixed 200 reply once the head's
 * blank line arrives. The start tests cover completion callbacks, reuse of a freed port,
 * advertising and the readiness time-out.
 */
#include "display/display_listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "support/eventually.hpp"
#include "support/fake_advertiser.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Listener = FraymarkDisplayListener;
using testing::Client;
using testing::eventually;

// The default handler's reply; Content-Length 2 matches the two-byte body "ok", so tests can
// compare the whole byte string.
const std::string okReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Collects completions of start(), which may arrive on any thread.
struct Completions {
    std::mutex mutex;
    std::vector<bool> results;
    // The callback captures this, so the Completions object must outlive every call the listener
    // makes. Each call appends under the lock, so a second completion shows up as a second entry,
    // which the tests check for.
    std::function<void(bool)> callback() {
        return [this](bool ok) {
            std::lock_guard guard(mutex);
            results.push_back(ok);
        };
    }
    // Returns a copy taken under the lock, so tests can poll it from eventually() while the
    // listener's thread may still append.
    std::vector<bool> get() {
        std::lock_guard guard(mutex);
        return results;
    }
};

// A listener on an ephemeral port whose handler answers once the head is complete, and
// records what it was given: the peer and the size of the bytes so far, after every chunk.
class DisplayListener : public ::testing::Test {
  protected:
    // One handler call: the peer text the listener passed and the total bytes gathered on that
    // connection so far, not the size of the chunk.
    struct Call {
        std::optional<std::string> peer;
        std::size_t size;
    };

    // Port 0 asks for a free port; tests pass a port only to bind again one that was just freed.
    // The call returns only after start() has reported, and expects exactly one true completion.
    std::shared_ptr<Listener> startListener(Listener::Options options = {},
                                            std::optional<std::string> name = std::nullopt,
                                            std::uint16_t port = 0) {
        auto listener = Listener::create(
            port, std::move(name),
            [this](const std::optional<std::string>& peer, const FraymarkDeviceGuard::IPv6List&) {
                // Each connection gets its own feed with its own mutable data buffer, so chunks
                // from different connections are never mixed; the peer is captured by value.
                return [this, peer,
                        data = std::string()](std::string_view chunk) mutable -> Listener::Verdict {
                    data.append(chunk);
                    // The verdict and the call log are shared with the test thread, so both are
                    // used under mutex_; the verdict runs while the lock is held.
                    std::lock_guard guard(mutex_);
                    calls_.push_back({peer, data.size()});
                    // A verdict set by the test wins over the default and sees the whole gathered
                    // buffer, not just the latest chunk.
                    if (verdict_) return verdict_(data);
                    // For example, "GET / HTTP/1.1\r\n" alone gives an empty Verdict, so reading
                    // goes on; a later "\r\n" completes the head and okReply is sent.
                    if (data.find("\r\n\r\n") != std::string::npos) return {okReply};
                    return {};
                };
            },
            std::move(options));
        Completions done;
        // start() reports asynchronously, so the check waits for the first completion before
        // reading it.
        listener->start(done.callback());
        EXPECT_TRUE(eventually([&] { return !done.get().empty(); }));
        EXPECT_EQ(done.get(), std::vector<bool>{true});
        return listener;
    }

    std::vector<Call> calls() {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    // Feeds look the verdict up on every chunk, so it may be set before or after startListener;
    // nullptr brings back the default reply.
    void setVerdict(std::function<Listener::Verdict(std::string_view)> verdict) {
        std::lock_guard guard(mutex_);
        verdict_ = std::move(verdict);
    }

    std::mutex mutex_;
    std::vector<Call> calls_;
    std::function<Listener::Verdict(std::string_view)> verdict_;
};

TEST_F(DisplayListener, AnswersARequestInOneReadAndCloses) {
    auto listener = startListener();
    const auto reply = testing::exchange(listener->boundPort(), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.bytes, okReply);
    EXPECT_TRUE(reply.closed);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].peer, "127.0.0.1");
    // Polled, because the count drops when the listener finishes with the connection, which need
    // not be the moment the client sees the close.
    EXPECT_TRUE(eventually([&] { return listener->openConnections() == 0; }));
}

TEST_F(DisplayListener, AThrowingHandlerIsAnswered500AndTheListenerServesOn) {
    testing::LogCapture log;
    auto listener = startListener();
    // A throwing verdict stands in for a failing handler: the listener must answer 500 with a JSON
    // error and log the exception's message.
    setVerdict([](std::string_view) -> Listener::Verdict { throw std::runtime_error("broken"); });
    const auto reply = testing::parseReply(
        testing::exchange(listener->boundPort(), "GET / HTTP/1.1\r\n\r\n").bytes);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 Error");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.body, R"({"error":"Internal error."})");
    // The capture began before the listener started, so a single line means the handler failure
    // was the only thing logged.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[Fraymark display] a request handler failed: broken");
    // Something thrown that is no standard exception is answered the same way.
    setVerdict([](std::string_view) -> Listener::Verdict { throw 42; });
    EXPECT_EQ(testing::parseReply(
                  testing::exchange(listener->boundPort(), "GET / HTTP/1.1\r\n\r\n").bytes)
                  .statusLine,
              "HTTP/1.1 500 Error");
    // Clearing the verdict shows the same listener still serves normal requests after both
    // failures.
    setVerdict(nullptr);
    EXPECT_EQ(testing::exchange(listener->boundPort(), "GET / HTTP/1.1\r\n\r\n").bytes, okReply);
}

TEST_F(DisplayListener, SplitRequestGetsOneReplyOnceTheHandlerDecides) {
    auto listener = startListener();
    // Connects over IPv6 loopback so the peer text can be checked as "::1".
    Client client(listener->boundPort(), /*ipv6=*/true);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n"));
    // Waiting for each call before the next send keeps the three writes as separate chunks, so the
    // handler sees three calls with growing sizes.
    ASSERT_TRUE(eventually([&] { return calls().size() == 1; }));
    // An empty read with no close shows the listener keeps the connection open while the verdict
    // is still empty.
    auto early = client.readAll(100ms);
    EXPECT_TRUE(early.bytes.empty());
    EXPECT_FALSE(early.closed);
    ASSERT_TRUE(client.send("Host: x\r\n"));
    ASSERT_TRUE(eventually([&] { return calls().size() == 2; }));
    ASSERT_TRUE(client.send("\r\n"));
    const auto reply = client.readAll(5s);
    EXPECT_EQ(reply.bytes, okReply);
    EXPECT_TRUE(reply.closed);
    const auto seen = calls();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].peer, "::1");
    // The last size equals the length of the whole request, so the per-connection buffer grew
    // across all three chunks.
    EXPECT_EQ(seen[2].size, std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n").size());
}

TEST_F(DisplayListener, ConnectionsEndTheirDeadlineAfterAcceptanceWithoutAReply) {
    Listener::Options options;
    // A short idle timeout keeps the test quick; the default value is checked at the end.
    options.idleTimeout = 400ms;
    auto listener = startListener(options);

    Client idle(listener->boundPort());
    // An unfinished head, so the default handler never answers and only the deadline can end this
    // connection.
    ASSERT_TRUE(idle.send("GET / HTT"));
    Client slow(listener->boundPort());
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    // The slow client writes every 20 ms. If reads moved the deadline, it would stay open until
    // readAll's 5 s limit.
    std::thread dripping([&] {
        // Keeps sending: reads never move the deadline.
        while (!stop && slow.send("x")) std::this_thread::sleep_for(20ms);
    });
    const auto idleReply = idle.readAll(5s);
    const auto slowReply = slow.readAll(5s);
    const auto took = std::chrono::steady_clock::now() - started;
    stop = true;
    dripping.join();
    EXPECT_TRUE(idleReply.closed);
    EXPECT_TRUE(idleReply.bytes.empty());
    EXPECT_TRUE(slowReply.closed);
    EXPECT_TRUE(slowReply.bytes.empty());
    // Both close near the 400 ms timeout. At least 350 ms allows for timer slack, and under 4 s
    // shows the dripping did not extend the slow connection.
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(eventually([&] { return listener->openConnections() == 0; }));
    // Compile-time check that the default idle timeout is ten seconds.
    static_assert(Listener::idleTimeout == std::chrono::seconds(10));
}

TEST_F(DisplayListener, TheThirtyThirdConnectionIsClosedUntilAPlaceIsFree) {
    auto listener = startListener();
    std::vector<std::unique_ptr<Client>> open;
    // Fills the budget with clients that send nothing; the checks below expect wifiLimit to be 32.
    for (int i = 0; i < FraymarkConnectionBudget::wifiLimit; ++i) {
        open.push_back(std::make_unique<Client>(listener->boundPort()));
    }
    ASSERT_TRUE(eventually([&] { return listener->openConnections() == 32; }));
    // The 33rd connection is closed without a byte and never adds to the open count.
    Client refused(listener->boundPort());
    const auto reply = refused.readAll(5s);
    EXPECT_TRUE(reply.closed);
    EXPECT_TRUE(reply.bytes.empty());
    EXPECT_EQ(listener->openConnections(), 32);

    // Dropping one client closes its socket and frees a place once the listener sees the close, so
    // the next connection is served normally.
    open.pop_back();
    ASSERT_TRUE(eventually([&] { return listener->openConnections() == 31; }));
    Client admitted(listener->boundPort());
    ASSERT_TRUE(admitted.send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(admitted.readAll(5s).bytes, okReply);

    open.clear();
    EXPECT_TRUE(eventually([&] { return listener->openConnections() == 0; }));
}

TEST_F(DisplayListener, BufferBeyondTheCapIsABadRequest) {
    // Pins the cap's value, so a change to it shows up here.
    EXPECT_EQ(Listener::maxRequestBytes, 14344u);
    // This verdict never answers, so only the size cap can end the connection.
    setVerdict([](std::string_view) { return Listener::Verdict{}; });
    auto listener = startListener();

    Client atCap(listener->boundPort());
    // Exactly maxRequestBytes is still taken: the handler sees the full size and the connection
    // stays open with no reply.
    ASSERT_TRUE(atCap.send(std::string(Listener::maxRequestBytes, 'a')));
    ASSERT_TRUE(eventually([&] {
        const auto c = calls();
        return !c.empty() && c.back().size == Listener::maxRequestBytes;
    }));
    const auto waiting = atCap.readAll(150ms);
    EXPECT_FALSE(waiting.closed);
    EXPECT_TRUE(waiting.bytes.empty());

    // One byte over the cap brings the shared 400 bad-request response and a close; the verdict
    // never answers, so the reply comes from the listener.
    ASSERT_TRUE(atCap.send("a"));
    const auto reply = atCap.readAll(5s);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, FraymarkDeviceGuard::response(400, FraymarkDeviceGuard::badRequest()));
    const auto parsed = testing::parseReply(reply.bytes);
    EXPECT_EQ(parsed.statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(parsed.body, R"({"code":"bad-request"})");
    EXPECT_EQ(parsed.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(DisplayListener, PeerThatStopsSendingEarlyGetsNoAnswer) {
    auto listener = startListener();
    // halfClose shuts the client's write side after an unfinished head. The listener must close
    // without a reply, within the 5 s wait and so well before the 10 s default idle timeout.
    const auto reply = testing::exchange(listener->boundPort(), {"GET / HTTP/1.1\r\n"}, 5s,
                                         /*halfClose=*/true);
    EXPECT_TRUE(reply.closed);
    EXPECT_TRUE(reply.bytes.empty());
}

// A device that writes its whole body after an early refusal reads the refusal: the
// connection drains what it sends instead of closing with unread bytes (which resets it).
TEST_F(DisplayListener, AnEarlyAnswerIsReadByADeviceThatWritesItsWholeBody) {
    const std::string tooLarge =
        FraymarkDeviceGuard::response(413, FraymarkDeviceGuard::tooLarge());
    // Answers 413 as soon as the head is complete, with the second Verdict field set, so the rest
    // of the body arrives after the answer has been decided.
    setVerdict([&](std::string_view data) -> Listener::Verdict {
        if (data.find("\r\n\r\n") == std::string_view::npos) return {};
        return {tooLarge, true};
    });
    auto listener = startListener();
    Client client(listener->boundPort());
    // 300000 bytes in 16384-byte pieces is 19 sends: 18 full pieces and one of 5088 bytes. The
    // sends can only finish if the listener keeps reading after it has answered.
    const std::size_t length = 300000;
    ASSERT_TRUE(client.send(
        "POST /view/v1/state HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return !calls().empty(); }));
    // Written as a device's HTTP stack writes it, a piece at a time, before it reads.
    const std::size_t piece = 16384;
    for (std::size_t sent = 0; sent < length; sent += piece) {
        // The offset reached is printed on failure, to show which piece stalled.
        ASSERT_TRUE(client.send(std::string(std::min(piece, length - sent), 'b'))) << sent;
    }
    const auto reply = client.readAll(5s);
    EXPECT_EQ(reply.bytes, tooLarge);
    EXPECT_TRUE(reply.closed);
    EXPECT_TRUE(eventually([&] { return listener->openConnections() == 0; }));
}

// A head the reader takes and that asks for it is told to send its body, once.
TEST_F(DisplayListener, AHeadThatWaitsForContinueIsToldToSendItsBody) {
    setVerdict([](std::string_view data) -> Listener::Verdict {
        const auto end = data.find("\r\n\r\n");
        if (end == std::string_view::npos) return {};
        // The third field is true only when exactly the head has arrived with no body bytes, which
        // is when the listener sends 100 Continue. After "ab" there are 2 body bytes, so no reply
        // and no second Continue; after "cde" there are 5, which gets okReply.
        if (data.size() - end - 4 < 5) return {std::nullopt, false, data.size() == end + 4};
        return {okReply};
    });
    auto listener = startListener();
    Client client(listener->boundPort());
    ASSERT_TRUE(client.send(
        "POST /view/v1/state HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // Only the interim line arrives within 300 ms, so 100 Continue is written before any body byte
    // is sent.
    EXPECT_EQ(client.readAll(300ms).bytes, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.send("ab"));
    ASSERT_TRUE(client.send("cde"));
    const auto reply = client.readAll(5s);
    EXPECT_EQ(reply.bytes, okReply);
    EXPECT_TRUE(reply.closed);
}

TEST_F(DisplayListener, PeersTheLanRulesRefuseAreClosedWithoutTakingAPlace) {
    Listener::Options options;
    // peerText is overridden to report an address the LAN rules reject, for every connection.
    options.peers.peerText = [](const asio::ip::tcp::endpoint&) { return "8.8.8.8"; };
    auto listener = startListener(options);
    std::vector<std::unique_ptr<Client>> clients;
    // Forty connections exceed the 32 places. All are closed, the count stays at zero and the
    // handler never runs, so refused peers never take a place.
    for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<Client>(listener->boundPort()));
    for (auto& c : clients) {
        c->send("GET / HTTP/1.1\r\n\r\n");
        const auto reply = c->readAll(5s);
        EXPECT_TRUE(reply.closed);
        EXPECT_TRUE(reply.bytes.empty());
    }
    EXPECT_EQ(listener->openConnections(), 0);
    EXPECT_TRUE(calls().empty());
}

TEST_F(DisplayListener, ReleasedListenerEndsItsPendingConnections) {
    auto listener = startListener();
    const auto port = listener->boundPort();
    Client client(port);
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(eventually([&] { return calls().size() == 1; }));
    // Releasing the last reference while a request is half read must close that connection without
    // an answer, even though the head is then completed.
    listener.reset();
    client.send("\r\n");
    const auto reply = client.readAll(5s);
    EXPECT_TRUE(reply.closed);
    EXPECT_TRUE(reply.bytes.empty());
    // And its port was given back.
    EXPECT_TRUE(eventually([&] { return !Client(port).connected(); }));
}

// A separate suite name for the start and stop tests, using the same fixture.
class DisplayListenerStart : public DisplayListener {};

TEST_F(DisplayListenerStart, PortHeldElsewhereGivesFalseExactlyOnce) {
    testing::LogCapture log;
    auto holder = startListener();
    Listener::Options options;
    options.readyTimeout = 300ms;
    // Uses the port of a running listener, so binding fails. The short readyTimeout lets the test
    // show that the failure is not reported a second time when the readiness wait runs out.
    auto second = Listener::create(
        holder->boundPort(), std::nullopt, [](auto&&, auto&&) { return Listener::Feed(); },
        options);
    Completions done;
    second->start(done.callback());
    ASSERT_TRUE(eventually([&] { return !done.get().empty(); }));
    std::this_thread::sleep_for(500ms);  // past the readiness time-out: still one call
    EXPECT_EQ(done.get(), std::vector<bool>{false});
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Checks only that the line begins with the prefix.
    EXPECT_EQ(lines[0].rfind("[Fraymark display] listener failed: ", 0), 0u) << lines[0];
}

TEST_F(DisplayListenerStart, StopThenStartOnTheSamePort) {
    auto first = startListener();
    const auto port = first->boundPort();
    // An explicit stop and then a release must free the port, so the next listener can bind the
    // same number.
    first->stop();
    first.reset();
    auto second = startListener({}, std::nullopt, port);
    EXPECT_EQ(second->boundPort(), port);
    EXPECT_EQ(testing::exchange(port, "GET / HTTP/1.1\r\n\r\n").bytes, okReply);

    // Dropped without stop(): the port is given back all the same.
    second.reset();
    // The release without stop() must also have freed the port for this bind to succeed.
    auto third = startListener({}, std::nullopt, port);
    EXPECT_EQ(third->boundPort(), port);
}

TEST_F(DisplayListenerStart, StopRightAfterStartCompletesOnceAndStopsListening) {
    auto listener =
        Listener::create(0, std::nullopt, [](auto&&, auto&&) { return Listener::Feed(); });
    Completions done;
    listener->start(done.callback());
    // stop() races the start. Whichever way that resolves, the callback fires exactly once.
    listener->stop();
    ASSERT_TRUE(eventually([&] { return !done.get().empty(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(done.get().size(), 1u);
    // A port of 0 leaves nothing to probe; otherwise connecting to the port must fail after the
    // stop.
    const auto port = listener->boundPort();
    if (port != 0) {
        EXPECT_TRUE(eventually([&] { return !Client(port).connected(); }));
    }
}

TEST_F(DisplayListenerStart, AdvertisesOnlyWithAServiceNameAndWithdrawsOnStop) {
    auto advertiser = std::make_shared<testing::FakeAdvertiser>();
    Listener::Options options;
    options.advertiser = advertiser;
    // No service name, so nothing is published even though an advertiser is set.
    auto unnamed = startListener(options);
    EXPECT_EQ(testing::exchange(unnamed->boundPort(), "GET / HTTP/1.1\r\n\r\n").bytes, okReply);
    unnamed->stop();
    unnamed.reset();
    EXPECT_TRUE(advertiser->events().empty());

    auto named = startListener(options, "Game table");
    const auto port = named->boundPort();
    // The fake records a publish with the name, the service type and the bound port.
    EXPECT_EQ(advertiser->events(),
              std::vector<std::string>{"publish Game table _tolvane-display._tcp " +
                                       std::to_string(port)});
    named->stop();
    // The withdraw is polled for. Releasing afterwards must not add a second withdraw.
    EXPECT_TRUE(eventually([&] { return advertiser->events().size() == 2; }));
    EXPECT_EQ(advertiser->events().back(), "withdraw");
    named.reset();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(advertiser->events().size(), 2u);  // withdrawn once
}

TEST_F(DisplayListenerStart, ReadinessTimeOutWhenTheQueueIsBusy) {
    // A display queue stuck for longer than the readiness wait: the start gives false, once,
    // and the listener is taken down.
    Listener::Options options;
    options.readyTimeout = 1ms;
    auto listener = Listener::create(
        0, std::nullopt, [](auto&&, auto&&) { return Listener::Feed(); }, options);
    std::mutex gate;
    // Holding the gate blocks the posted task, so the shared display queue stays busy longer than
    // the 1 ms readiness wait.
    std::unique_lock hold(gate);
    Listener::displayQueue()->post([&] { std::lock_guard wait(gate); });
    Completions done;
    listener->start(done.callback());
    // 20 ms is well past the 1 ms readiness wait when the queue is freed.
    std::this_thread::sleep_for(20ms);
    hold.unlock();
    ASSERT_TRUE(eventually([&] { return !done.get().empty(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(done.get(), std::vector<bool>{false});
    // Port 0 shows the listener was taken down after the failed start.
    EXPECT_EQ(listener->boundPort(), 0);
}

}  // namespace
}  // namespace tolvane
