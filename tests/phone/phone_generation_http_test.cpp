// The portrait relay over the program's HTTP client against a fake character and portrait
// application on a loopback port: what it receives, and how slow, odd or missing answers end.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>

#include "core/http_client.hpp"
#include "phone/phone_host_fixture.hpp"
#include "support/fake_sibling.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeSibling;
using testing::PhoneHostTest;

const std::string X = "3f2a9c1e-0000-4000-8000-00000000000a";
// 48 characters, between the rejected length of 31 and the accepted length of 256 in the cases
// below, so the default token is always taken.
const std::string siblingToken(48, 'k');

// Builds the sibling's answer to the token request: status 200 with a service name and the token,
// which tests vary to see which tokens the host accepts.
FakeAnswer tokenAnswer(const std::string& token = siblingToken) {
    return FakeAnswer::json(200,
                            Json{{"service", "dunmarrow-dravell-v1"}, {"token", token}}.dump());
}

// The one answer of a relayed request, which comes on the client's thread.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    // Counts completions, so tests can check that each relay gets exactly one answer; wait() keys
    // its predicate on it.
    int calls = 0;
    int status = 0;
    Json body;

    // The lambda captures this by raw pointer, so the Waiter must outlive the relay; the
    // destruction test keeps waiters in unique_ptrs so their addresses stay fixed while the vector
    // grows.
    PhoneSessionHost::GenerationCompletion completion() {
        return [this](int s, Json v) {
            // The completion runs on the client's thread while the test thread reads these fields,
            // so every write is made under m.
            std::lock_guard lock(m);
            ++calls;
            status = s;
            body = std::move(v);
            cv.notify_all();
        };
    }
    // Returns false only if 20 seconds pass with no completion; because the predicate checks
    // calls, a completion that ran before wait() still counts, and spurious wakeups are ignored.
    bool wait() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 20s, [&] { return calls > 0; });
    }
};

class GenerationOverHttp : public PhoneHostTest {
  public:
    // These are set before start() calls build(), so the host is built with the real client's
    // transport and the fake sibling's origin.
    void SetUp() override {
        PhoneHostTest::SetUp();
        client = HttpClient::create();
        transport = client->transport();
        dravellOrigin = dravell.origin();
    }
    // The client is released only after the base TearDown has run.
    void TearDown() override {
        PhoneHostTest::TearDown();
        client.reset();
    }
    // Pairs a phone as "Ana", keeps its token in ana, and syncs one character X at revision 1,
    // which the expectedRevision of 1 in the start relays matches.
    void start() {
        build();
        ana = pair("Ana");
        Json character = {{"id", X},
                          {"name", "Brienne"},
                          {"hp", {{"current", 1}, {"max", 2}, {"temp", 0}}},
                          {"revision", 1}};
        ASSERT_EQ(phone("/mobile/sync", ana, Json{{"characters", {character}}}.dump()).status, 200);
    }
    // Every relay is a POST carrying ana's bearer token; the answer comes back only through the
    // waiter's completion.
    void relay(Waiter& waiter, const std::string& path, const Json& body) {
        host->handleGeneration("POST", path, {{"authorization", "Bearer " + ana}}, body.dump(),
                               waiter.completion());
    }
    // Relays the generation status request for X and returns the code and body once the completion
    // has run.
    std::pair<int, Json> status() {
        Waiter waiter;
        relay(waiter, "/mobile/generation/status", {{"characterId", X}});
        EXPECT_TRUE(waiter.wait());
        return {waiter.status, waiter.body};
    }

    FakeSibling dravell;
    std::shared_ptr<HttpClient> client;
    std::string ana;
};

TEST_F(GenerationOverHttp, TheSiblingReceivesTheTokenAndThePhoneOnlyThere) {
    // Proxy settings of the environment are never used.
    const std::string closed = "http://127.0.0.1:" + std::to_string(FakeSibling::closedPort());
    // Each proxy variable points at a closed port, so a request routed through a proxy would fail
    // and the expected 200 could not arrive.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
        setenv(name, closed.c_str(), 1);
    }
    start();
    dravell.answer("GET", "/api/characters/status", tokenAnswer());
    dravell.answer("POST", "/api/generation/status", FakeAnswer::json(200, R"({"ready":true})"));
    auto [code, body] = status();
    // The variables are cleared right after the relay, so later tests run without them.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(body, Json({{"ready", true}}));

    // The host first fetches a token with a GET and then sends the relay with that token; both
    // requests carry the same fixed origin header.
    auto token = dravell.requests("GET", "/api/characters/status");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].header("origin"), "http://127.0.0.1:8766");
    auto sent = dravell.requests("POST", "/api/generation/status");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(sent[0].header("origin"), "http://127.0.0.1:8766");
    EXPECT_EQ(sent[0].header("x-dunmarrow-token"), siblingToken);
    // The body is sent without an Expect header, so the client never pauses for a 100 Continue.
    EXPECT_FALSE(sent[0].hasHeader("expect"));
    // The owner sent upstream is ana's token, placed beside the characterId taken from the phone's
    // body.
    EXPECT_EQ(json::parse(sent[0].body).value(), Json({{"ownerId", ana}, {"characterId", X}}));
}

TEST_F(GenerationOverHttp, AnswersFromTheSibling) {
    start();
    const Json unavailable = {
        {"host", "unavailable"},
        {"ostrel", "unknown"},
        {"key", "unknown"},
        {"ready", false},
        {"message", "Open Tolvane Dravell on the GM computer to connect to Ostrel."}};
    const Json ostrelDown = {
        {"host", "ready"},
        {"ostrel", "unavailable"},
        {"key", "unknown"},
        {"ready", false},
        {"message", "Ostrel is unavailable. Open Ostrel and Dravell on the GM computer."}};
    FakeAnswer chunked =
        FakeAnswer::json(200, R"({"ready":true,"pad":")" + std::string(5000, 'p') + R"("})");
    chunked.chunked = true;
    FakeAnswer redirect = FakeAnswer::json(307, R"({"moved":true})");
    redirect.headers = {{"Location", dravell.origin() + "/elsewhere"}};
    struct Case {
        const char* what;
        FakeAnswer token;
        std::optional<FakeAnswer> relay;  // none: the relay must not be sent
        int status;
        Json body;
    };
    // A bad token (wrong length, a control byte, a non-200 status or a redirect) gives 200 with
    // unavailable and no relay. A failed sibling, a closed connection or a redirect without JSON
    // gives 200 with ostrelDown. A 4xx or 3xx answer with JSON passes through with its own status.
    const Case cases[] = {
        {"token of 256 characters", tokenAnswer(std::string(256, 'a')), FakeAnswer::json(200, "5"),
         200, 5},
        {"token of 31 characters", tokenAnswer(std::string(31, 'a')), std::nullopt, 200,
         unavailable},
        {"token of 257 characters", tokenAnswer(std::string(257, 'a')), std::nullopt, 200,
         unavailable},
        {"token with a control character",
         tokenAnswer(std::string(20, 'a') + "\x01" + std::string(20, 'a')), std::nullopt, 200,
         unavailable},
        {"token refused by status", FakeAnswer::json(500, tokenAnswer().body), std::nullopt, 200,
         unavailable},
        {"token request redirected",
         FakeAnswer::redirect(dravell.origin() + "/api/characters/status"), std::nullopt, 200,
         unavailable},
        {"status 500", tokenAnswer(), FakeAnswer::json(500, R"({"error":"x"})"), 200, ostrelDown},
        {"status 404 passed on",
         tokenAnswer(),
         FakeAnswer::json(404, R"({"error":"no"})"),
         404,
         {{"error", "no"}}},
        {"closed without an answer", tokenAnswer(), FakeAnswer{.closeUnanswered = true}, 200,
         ostrelDown},
        {"chunked", tokenAnswer(), chunked, 200, json::parse(chunked.body).value()},
        {"redirect with JSON, not followed", tokenAnswer(), redirect, 307, {{"moved", true}}},
        {"redirect without JSON", tokenAnswer(),
         FakeAnswer::redirect(dravell.origin() + "/elsewhere"), 200, ostrelDown},
    };
    // Answers are queued with answerOnce, so each case sees only its own token and relay answers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t relays = dravell.count("POST", "/api/generation/status");
        dravell.answerOnce("GET", "/api/characters/status", c.token);
        if (c.relay) dravell.answerOnce("POST", "/api/generation/status", *c.relay);
        auto [code, body] = status();
        EXPECT_EQ(code, c.status);
        EXPECT_EQ(body, c.body);
        // Comparing against the count taken before the case shows that a relay was sent exactly
        // when a relay answer was queued.
        EXPECT_EQ(dravell.count("POST", "/api/generation/status"), relays + (c.relay ? 1 : 0));
    }
    // No redirect Location is ever followed.
    EXPECT_EQ(dravell.count("GET", "/elsewhere"), 0u);
}

TEST_F(GenerationOverHttp, SlowSiblingsAreCutAtTheWholeDeadline) {
    // The token answer has more than four bytes, so at one byte every 100 ms it needs more than
    // 400 ms. Only a deadline on the whole exchange can end it.
    tokenDeadline = 400ms;
    relayDeadline = 400ms;
    start();
    // A byte every 100 ms would keep an idle time-out waiting for ever.
    FakeAnswer drip = tokenAnswer();
    drip.dripBytes = 1;
    drip.dripEvery = 100ms;
    dravell.answerOnce("GET", "/api/characters/status", drip);
    // The token request is cut off, so the status relay falls back to host unavailable without
    // reaching the sibling.
    EXPECT_EQ(status().second["host"], "unavailable");

    // This time the token arrives at once, and the start relay's answer drips past relayDeadline
    // instead.
    dravell.answerOnce("GET", "/api/characters/status", tokenAnswer());
    FakeAnswer slow = FakeAnswer::json(200, R"({"jobId":"J"})");
    slow.dripBytes = 1;
    slow.dripEvery = 100ms;
    dravell.answerOnce("POST", "/api/generation/start", slow);
    Waiter waiter;
    relay(waiter, "/mobile/generation/start",
          {{"characterId", X},
           {"operationId", "op"},
           {"expectedRevision", 1},
           {"profile", Json::object()}});
    ASSERT_TRUE(waiter.wait());
    // A start relay that times out becomes 503 with this message, not a pass-through.
    EXPECT_EQ(waiter.status, 503);
    EXPECT_EQ(waiter.body["error"],
              "Dravell or Ostrel is unavailable. Open both apps on the GM computer and try again.");
    // Job J is never recorded because its answer never finished arriving.
    auto jobs = host->state().generationJobs;
    EXPECT_FALSE(jobs && jobs->count("J"));
}

TEST_F(GenerationOverHttp, AStartedJobIsRecordedAndPolled) {
    start();
    dravell.answer("GET", "/api/characters/status", tokenAnswer());
    dravell.answer("POST", "/api/generation/start", FakeAnswer::json(202, R"({"jobId":"J-1"})"));
    dravell.answer("POST", "/api/generation/job", FakeAnswer::json(200, R"({"state":"done"})"));
    Waiter started;
    relay(started, "/mobile/generation/start",
          {{"characterId", X},
           {"operationId", "op"},
           {"expectedRevision", 1},
           {"profile", Json::object()}});
    ASSERT_TRUE(started.wait());
    // The sibling's 202 is passed on unchanged.
    EXPECT_EQ(started.status, 202);
    // The job is recorded with a digest of ana's token as its owner, not the token itself.
    EXPECT_EQ(host->state().generationJobs->at("J-1").owner, testing::digestOf(ana));
    Waiter polled;
    // The poll names the job that the start recorded.
    relay(polled, "/mobile/generation/job", {{"characterId", X}, {"jobId", "J-1"}});
    ASSERT_TRUE(polled.wait());
    EXPECT_EQ(polled.body, Json({{"state", "done"}}));
}

// Relays waiting on the sibling when the host goes away: each gets one answer, and nothing
// touches the host after it is gone.
TEST_F(GenerationOverHttp, HostDestroyedWithRelaysInFlight) {
    start();
    dravell.answer("GET", "/api/characters/status", tokenAnswer());
    // hold keeps each answer back until release(), so the relays stay in flight.
    dravell.answer("POST", "/api/generation/status",
                   FakeAnswer{.status = 200, .body = R"({"ready":true})", .hold = true});
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(std::make_unique<Waiter>());
        relay(*waiters.back(), "/mobile/generation/status", {{"characterId", X}});
    }
    // Waits until all four requests are held at the sibling, so each one is truly in flight before
    // the host goes.
    ASSERT_TRUE(dravell.waitForHeld(4));
    // The host is destroyed before any answer is released, so every completion happens after it is
    // gone.
    host.reset();
    dravell.release();
    for (auto& waiter : waiters) {
        ASSERT_TRUE(waiter->wait());
        // The lock is needed because the completion writes these fields on another thread.
        std::lock_guard lock(waiter->m);
        EXPECT_EQ(waiter->calls, 1);
        EXPECT_EQ(waiter->status, 503);
        EXPECT_EQ(waiter->body, Json({{"error", "Fraymark is shutting down."}}));
    }
}

}  // namespace
}  // namespace tolvane
