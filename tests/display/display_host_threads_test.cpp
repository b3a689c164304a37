// Device polls, the game master's publishes and lists, sharing toggles and local resets from
// several threads at once, with listener starts reported from a queue of their own as the
// display listener does.
#include <atomic>
#include <thread>

#include "core/queues.hpp"
#include "display_host_fixture.hpp"

namespace tolvane::testing {
namespace {

// For 1.5 seconds, four device threads pair and poll. Another thread publishes and lists, one
// flips sharing and reopens the invite, and one resets local data and restarts from saved
// settings. The checks are that at least one start happened and that a final "off" sticks.
TEST(DisplayHostThreads, PollsPublishesResetsAndTogglesTogether) {
    TempFolder dir;
    std::atomic<std::int64_t> now{1'700'000'000'000};
    std::atomic<int> tokens{0};
    std::atomic<int> starts{0}, stops{0}, seen{0}, holdStops{0};
    SerialQueue displayQueue("fraymark.display");

    FraymarkDisplayHost::Options o;
    o.folder = dir / "Fraymark";
    // Each read moves the clock on by 7 ms, so concurrent callers see distinct, rising times.
    o.now = [&] { return now.fetch_add(7); };
    // The token counter is atomic because any thread may draw from it. The code is fixed, so every
    // claim matches whatever invite is open.
    o.random = {[&] { return crypto::sha256Hex(std::to_string(++tokens)); },
                [&] { return "00000000-0000-4000-8000-" + std::to_string(100000000000 + tokens); },
                [] { return std::string("123456"); }};
    o.hostName = [] { return std::string("Host"); };
    o.addresses = [] { return std::vector<std::string>{}; };
    o.localIPv6 = [] { return FraymarkDeviceGuard::IPv6List{}; };
    // Completions are posted to the display queue rather than run in the caller, so a start can
    // finish after sharing has been switched off.
    o.listener = {[&](std::function<void(bool)> done) {
                      ++starts;
                      displayQueue.post([done = std::move(done)] { done(true); });
                  },
                  [&] { ++stops; }};
    o.sleepHold = {[&] { ++seen; }, [&] { ++holdStops; }};
    auto host = FraymarkDisplayHost::create(std::move(o));

    const Headers page{{"host", "127.0.0.1:8766"},
                       {"x-tolvane-fraymark", "1"},
                       {"origin", "http://127.0.0.1:8766"}};
    // Polls every millisecond for up to about 2000 tries and returns 0 if no answer came.
    auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
        std::atomic<int> status{0};
        host->handleLoopback(method, path, page, body, true, [&](int s, Json) { status = s; });
        for (int i = 0; i < 2000 && status == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return status.load();
    };
    // Unlike the fixture's request(), this sends no Host header.
    auto deviceRequest = [](const std::string& path, const std::string& body,
                            const std::string& token) {
        std::string headers = "X-Tolvane-Protocol: 2\r\n";
        if (!token.empty()) headers += "Authorization: Bearer " + token + "\r\n";
        return "POST " + path + " HTTP/1.1\r\n" + headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };

    ASSERT_EQ(call("POST", "/api/devices/listening", R"({"enabled":true})"), 200);
    ASSERT_EQ(call("POST", "/api/devices/invite", R"({"scope":"fraymark.player-view"})"), 200);
    const std::string claim =
        R"({"deviceName":"Tab","code":"123456","scope":"fraymark.player-view","platform":"ios","appVersion":"1"})";

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < 4; ++p) {
        threads.emplace_back([&, p] {
            // Each device thread uses its own LAN address.
            const std::string peer = "192.168.1." + std::to_string(10 + p);
            std::string token;
            while (!done) {
                if (token.empty()) {
                    auto r = host->handleDevice(peer, deviceRequest("/pair/v1/claim", claim, ""));
                    ASSERT_TRUE(r);
                    // The token is the 64 characters after the token key in the raw reply; while
                    // it is missing, the thread claims again.
                    auto at = r->find("\"token\":\"");
                    if (at != std::string::npos) token = r->substr(at + 9, 64);
                    continue;
                }
                auto r = host->handleDevice(
                    peer, deviceRequest("/view/v1/state", R"({"since":3})", token));
                ASSERT_TRUE(r);
                // Reset or revoked: pair again.
                if (r->rfind("HTTP/1.1 401", 0) == 0) token.clear();
            }
        });
    }
    threads.emplace_back([&] {
        const std::string publish =
            R"({"showWholeOrder":false,"state":{"roster":[{"id":"a","kind":"character","name":"Ann"}],"order":["a"]}})";
        while (!done) {
            call("POST", "/api/view/publish", publish);
            call("GET", "/api/devices", "");
        }
    });
    threads.emplace_back([&] {
        bool on = false;
        while (!done) {
            call("POST", "/api/devices/listening",
                 on ? R"({"enabled":true})" : R"({"enabled":false})");
            call("POST", "/api/devices/invite", R"({"scope":"fraymark.player-view"})");
            on = !on;
        }
    });
    threads.emplace_back([&] {
        while (!done) {
            host->localResetCount();
            host->resetLocalData();
            // The pause lets other threads act on the reset state before saved settings restart
            // the host.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            host->startIfSaved();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    done = true;
    for (auto& t : threads) t.join();

    // Whatever the interleaving, a final "off" leaves sharing off once every start reported.
    host->shutdown();
    // An empty sync returns only after every completion posted before it has run, so no late start
    // lands after the final off; the second sync covers starts queued up to the off request.
    displayQueue.sync([] {});
    call("POST", "/api/devices/listening", R"({"enabled":false})");
    displayQueue.sync([] {});
    EXPECT_FALSE(host->snapshot().listening);
    EXPECT_FALSE(host->snapshot().starting);
    EXPECT_GT(starts.load(), 0);
}

}  // namespace
}  // namespace tolvane::testing
