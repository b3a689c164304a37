// The link reached from several threads at once: route handlers on callers' threads, status
// and broker answers on the HTTP client's worker, links, unlinks and broker refusals racing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "core/http_client.hpp"
#include "settings_link/ai_link_fixture.hpp"
#include "support/fake_sibling.hpp"

namespace tolvane {
namespace {

using testing::FakeAnswer;
using testing::FakeSibling;

// Four threads send requests while status and broker answers vary, and the test checks that each
// callback runs exactly once with a nonzero status, then waits until the number of answers equals
// the number of requests sent.
TEST(AILinkThreads, EveryRequestIsAnsweredOnceWhileLinksChange) {
    FakeSibling settings;
    settings.answer("POST", "/api/connections/announce", {.status = 204});
    std::atomic<int> statusCount{0};
    settings.respond("GET", "/api/ai/status", [&](const testing::RecordedRequest&) {
        // Mostly allowed; now and then a failure, which does not stop the broker.
        return ++statusCount % 5 == 0 ? FakeAnswer::json(500, "{}")
                                      : FakeAnswer::json(200, R"({"configured":true})");
    });
    std::atomic<int> brokerCount{0};
    settings.respond("POST", "/api/ai/broker", [&](const testing::RecordedRequest&) {
        // The counter is raised before the modulo, so calls 1, 5, 9 get the refusal without a
        // code, calls 4, 8, 12 get the ai-disabled refusal, and all other calls succeed.
        switch (++brokerCount % 4) {
            case 0:
                return FakeAnswer::json(403, R"({"code":"ai-disabled"})");
            case 1:
                return FakeAnswer::json(403, R"({"error":"old"})");
            default:
                return FakeAnswer::json(200, R"({"result":{"ok":true}})");
        }
    });
    auto client = HttpClient::create();
    // A clock that always moves past the cache and the throttle, so that every path runs.
    std::atomic<std::int64_t> clock{0};
    // Each reading adds 2000 atomically, so every thread gets a distinct and larger value than the
    // one before.
    auto link = FraymarkAILink::create(settings.origin(), client->transport(),
                                       [&] { return clock += 2000; });

    std::mutex mutex;
    std::condition_variable changed;
    // expected is raised before handle is called, so an answer that arrives at once can never take
    // answered past expected.
    std::size_t expected = 0, answered = 0;
    auto send = [&](const std::string& method, const std::string& path, Headers headers,
                    std::string body) {
        {
            std::lock_guard lock(mutex);
            ++expected;
        }
        // The counter is held by a shared_ptr so it outlives send when the answer comes later on
        // the client's worker.
        auto once = std::make_shared<std::atomic<int>>(0);
        Request request{method, path, std::move(headers), {}, std::move(body), true};
        link->handle(request, [&, once](Answer a) {
            EXPECT_EQ(++*once, 1) << path << " answered twice";
            EXPECT_NE(a.status, 0);
            std::lock_guard lock(mutex);
            ++answered;
            changed.notify_all();
        });
    };

    constexpr int rounds = 40;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            // Odd rounds send kToken and even rounds send kOtherToken, so the link keeps switching
            // tokens; rounds 0, 7, 14, 21, 28 and 35 also unlink.
            const std::string& token = i % 2 ? testing::kToken : testing::kOtherToken;
            send("POST", "/api/settings/ai/link", testing::settingsHeaders(),
                 Json{{"appId", "fraymark"}, {"token", token}}.dump());
            if (i % 7 == 0) {
                send("POST", "/api/settings/ai/unlink", testing::settingsHeaders(),
                     R"({"appId":"fraymark"})");
            }
        }
    });
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // Thread t checks access when (i + t) is a multiple of 3, so the three threads
                // check on different rounds; otherwise thread 0 posts voice entries and the others
                // post tactics.
                if ((i + t) % 3 == 0) {
                    send("GET", "/api/ai/access", testing::pageHeaders(), "");
                } else {
                    send("POST", t == 0 ? "/api/ai/voice-entry" : "/api/ai/tactics",
                         testing::pageHeaders(),
                         t == 0 ? R"({"audio":"AAAA"})" : R"({"input":"x"})");
                }
                // These reads run alongside the handlers to test concurrent access; their results
                // are not checked.
                link->linked();
                link->isDisabled();
            }
        });
    }
    // After the joins every request has been sent, but answers can still be on their way, so the
    // wait allows them up to 60 seconds.
    for (auto& t : threads) t.join();
    std::unique_lock lock(mutex);
    EXPECT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return answered == expected; }))
        << answered << " of " << expected;
}

}  // namespace
}  // namespace tolvane
