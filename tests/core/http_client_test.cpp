/*
 * Runs the HTTP client against local FakeSibling servers. Each test sets canned answers on a fake,
 * sends exchanges through HttpClient::send or its transport, and then checks both the reply and
 * the requests the fake recorded. Completions are called on the client's workers, so the tests
 * hand replies back to the test thread through promises or through Tally, which also counts how
 * often each completion ran. Several tests drop the last reference to the client, or shut it down
 * while exchanges are still held, and expect every completion to run exactly once. The death tests
 * run in a child process, so that a fault they set up ends with that process.
 */
#include "core/http_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/descriptors.hpp"
#include "support/fake_sibling.hpp"
#include "support/log_capture.hpp"

namespace tolvane {
namespace {

using testing::FakeAnswer;
using testing::FakeSibling;
using namespace std::chrono_literals;

// Sends one exchange and waits for its reply.
HttpReply exchange(HttpClient& client, HttpExchange x) {
    // The promise lives in this frame and get() blocks until the completion has set it, so the
    // reference capture is still valid when the completion runs. If the completion never ran, this
    // call would block forever.
    std::promise<HttpReply> reply;
    client.send(std::move(x), [&reply](HttpReply r) { reply.set_value(std::move(r)); });
    return reply.get_future().get();
}

// Leaves every field except the URL at its default. The fake's GET answers show that the default
// method is GET.
HttpExchange get(const FakeSibling& fake, const std::string& path) {
    HttpExchange x;
    x.url = fake.origin() + path;
    return x;
}

// Counts completions per exchange, so that a second call of one completion shows.
struct Tally {
    // Guards calls and replies, which completions update from worker threads while the test thread
    // reads them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> calls;
    std::vector<HttpReply> replies;

    // Slot i of each vector belongs to the completion made by completion(i). The replies start
    // default-constructed until their completion runs.
    explicit Tally(std::size_t n) : calls(n, 0), replies(n) {}
    // The callback captures this, so the Tally must outlive every completion it hands out. A
    // second call of one completion raises calls[i] to 2 and overwrites the stored reply.
    HttpCompletion completion(std::size_t i) {
        return [this, i](HttpReply reply) {
            std::lock_guard lock(mutex);
            ++calls[i];
            replies[i] = std::move(reply);
            changed.notify_all();
        };
    }
    // Returns false if some slot is still uncalled after 20 seconds. The wait only needs each
    // count to be above zero, so callers check calls for exactly one call afterwards.
    bool waitAll() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] {
            return std::all_of(calls.begin(), calls.end(), [](int c) { return c > 0; });
        });
    }
};

TEST(HttpClient, SendsExactlyTheGivenHeadersAndBody) {
    FakeSibling fake;
    fake.answer("POST", "/api/echo",
                {.status = 201,
                 .headers = {{"X-Reply", "yes"}, {"X-Reply", "last"}},
                 .body = R"({"ok":true})"});
    // The client is created after the fake has its answers, so the first exchange finds the route
    // in place.
    auto client = HttpClient::create();
    // Over 1 KB, where a client would otherwise ask for "100 Continue" and wait.
    std::string body(2000, 'b');
    HttpExchange x = get(fake, "/api/echo");
    x.method = "POST";
    x.headers = {{"Content-Type", "application/json"}, {"X-Tolvane-AI-App", "fraymark"}};
    x.body = body;
    HttpReply reply = exchange(*client, x);

    ASSERT_TRUE(reply.answered());
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_FALSE(reply.oversized);
    // Returns the first header whose name matches exactly. Asking for "x-reply" and getting "last"
    // shows that the reply carries lowercased names and that, of the two X-Reply headers sent, the
    // later one is the one found.
    auto header = [&](const std::string& name) {
        for (const auto& [n, v] : reply.headers) {
            if (n == name) return v;
        }
        return std::string("(none)");
    };
    EXPECT_EQ(header("x-reply"), "last");

    auto seen = fake.requests("POST", "/api/echo");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, body);
    // The sorted list has to match exactly, so the client adds nothing beyond content-length and
    // host: no Expect header, no user agent and no Accept.
    std::vector<std::string> names;
    for (const auto& [name, value] : seen[0].headers) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"content-length", "content-type", "host",
                                               "x-tolvane-ai-app"}));
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    // The 2000-byte body goes out with a plain length, not chunked.
    EXPECT_EQ(seen[0].header("content-length"), "2000");
}

TEST(HttpClient, GetCarriesNoBodyAndNoExtraHeaders) {
    FakeSibling fake;
    fake.answer("GET", "/api/ai/status", FakeAnswer::json(200, "{}"));
    auto client = HttpClient::create();
    HttpExchange x = get(fake, "/api/ai/status");
    x.headers = {{"Accept", "application/json"}};
    ASSERT_EQ(exchange(*client, x).status, 200);
    auto seen = fake.requests("GET", "/api/ai/status");
    ASSERT_EQ(seen.size(), 1u);
    // host plus the one given header: a GET carries no content-length or content-type.
    ASSERT_EQ(seen[0].headers.size(), 2u);
    EXPECT_EQ(seen[0].header("accept"), "application/json");
    EXPECT_TRUE(seen[0].hasHeader("host"));
}

TEST(HttpClient, FailuresAreToldApart) {
    FakeSibling fake;
    fake.answer("GET", "/slow",
                {.body = std::string(100, 'x'), .dripBytes = 1, .dripEvery = 200ms});
    fake.answer("GET", "/held", {.hold = true});
    // The fake reads the request and closes without answering. The test expects this to be
    // Failure::other, not refused or timedOut.
    fake.answer("GET", "/hangup", {.closeUnanswered = true});
    auto client = HttpClient::create();

    struct Case {
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        HttpReply::Failure failure;
    };
    std::string origin = fake.origin();
    // FakeSibling::closedPort gives a port where nothing listens, so that connect is refused. The
    // last five cases are rejected before any byte is sent.
    std::vector<Case> cases = {
        {"http://127.0.0.1:" + std::to_string(FakeSibling::closedPort()) + "/x",
         {},
         HttpReply::Failure::refused},
        // The head arrives at once; the body trickles past the deadline.
        {origin + "/slow", {}, HttpReply::Failure::timedOut},
        {origin + "/held", {}, HttpReply::Failure::timedOut},
        {origin + "/hangup", {}, HttpReply::Failure::other},
        // Never sent: another host, another scheme, a header that would split the request.
        {"http://localhost:" + std::to_string(fake.port()) + "/x", {}, HttpReply::Failure::other},
        {"https://127.0.0.1:" + std::to_string(fake.port()) + "/x", {}, HttpReply::Failure::other},
        {"http://127.0.0.1:" + std::to_string(fake.port()) + "@10.0.0.1/x",
         {},
         HttpReply::Failure::other},
        {origin + "/x", {{"Authorization", "Bearer a\r\nX-Evil: 1"}}, HttpReply::Failure::other},
        {origin + "/x", {{"Bad Name", "v"}}, HttpReply::Failure::other},
    };
    for (const auto& c : cases) {
        HttpExchange x;
        x.url = c.url;
        x.headers = c.headers;
        // Short enough that the slow and held cases end quickly.
        x.deadline = 600ms;
        HttpReply reply = exchange(*client, x);
        EXPECT_EQ(reply.failure, c.failure) << c.url;
        // Every failure, sent or not, leaves the status at 0.
        EXPECT_EQ(reply.status, 0) << c.url;
    }
    // Lets the held answer finish, so the fake can close its connections.
    fake.release();
    // Nothing of the refused exchanges reached the fake.
    EXPECT_EQ(fake.count("GET", "/x"), 0u);
}

// A request other than GET or HEAD never arrives twice. It follows a GET to the same server,
// which reads it and closes without an answer, where libcurl would send it again on a fresh
// connection had it gone on a kept one.
TEST(HttpClient, ARequestIsSentOnceWhenTheServerHangsUp) {
    // Only methods other than GET and HEAD are covered. The first GET leaves a connection the
    // client could reuse for the next request.
    for (const std::string method : {"POST", "PUT", "DELETE"}) {
        FakeSibling fake;
        fake.answer("GET", "/first", FakeAnswer::json(200, "{}"));
        fake.answer(method, "/start", {.closeUnanswered = true});
        fake.answer(method, "/again", FakeAnswer::json(200, "{}"));
        auto client = HttpClient::create();
        ASSERT_EQ(exchange(*client, get(fake, "/first")).status, 200) << method;
        HttpExchange x = get(fake, "/start");
        x.method = method;
        x.body = "{}";
        // The hang-up is reported as Failure::other, with no retry: the fake saw exactly one
        // request below.
        EXPECT_EQ(exchange(*client, x).failure, HttpReply::Failure::other) << method;
        auto sent = fake.requests(method, "/start");
        ASSERT_EQ(sent.size(), 1u) << method;
        // The refusal ends that exchange only: the next one goes out as usual.
        x.url = fake.origin() + "/again";
        // Reuses x with the same method and body, now on a route that answers.
        EXPECT_EQ(exchange(*client, x).status, 200) << method;
    }
}

TEST(HttpClient, BodyCapKeepsTheStatus) {
    FakeSibling fake;
    constexpr std::size_t cap = 5000;
    // The fake fills bodies with 'x', which is why every case below expects cap bytes of 'x'.
    fake.answer("GET", "/exact", {.status = 200, .fillBytes = cap});
    fake.answer("GET", "/over", {.status = 429, .fillBytes = cap + 1});
    // Chunks of 700 bytes do not line up with the 5000-byte cap, so the cap has to apply across
    // chunk borders.
    fake.answer("GET", "/over-chunked",
                {.status = 200, .fillBytes = cap + 1, .chunked = true, .chunkBytes = 700});
    fake.answer("GET", "/far-over", {.status = 503, .fillBytes = 4 * 1024 * 1024});
    auto client = HttpClient::create();
    struct Case {
        std::string path;
        int status;
        bool oversized;
    };
    for (const Case& c : std::vector<Case>{{"/exact", 200, false},
                                           {"/over", 429, true},
                                           {"/over-chunked", 200, true},
                                           {"/far-over", 503, true}}) {
        HttpExchange x = get(fake, c.path);
        // The cap is inclusive: a body of exactly 5000 bytes is whole and not oversized, while
        // 5001 bytes are cut to 5000 and flagged.
        x.bodyCap = cap;
        HttpReply reply = exchange(*client, x);
        ASSERT_TRUE(reply.answered()) << c.path;
        // Error statuses such as 429 and 503 survive the cut, and so does a 4 MiB body far over
        // the cap.
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(reply.oversized, c.oversized) << c.path;
        EXPECT_EQ(reply.body, std::string(cap, 'x')) << c.path;
    }
}

TEST(HttpClient, RedirectIsNotFollowed) {
    FakeSibling target;
    FakeSibling fake;
    // The redirect points at a second fake, so any follow-up would show up in target's record.
    fake.answer("POST", "/api/ai/broker", FakeAnswer::redirect(target.origin() + "/steal"));
    auto client = HttpClient::create();
    HttpExchange x = get(fake, "/api/ai/broker");
    x.method = "POST";
    x.headers = {{"Authorization", "Bearer secret"}};
    HttpReply reply = exchange(*client, x);
    // The 302 comes back as the reply itself. The target received nothing, so the Authorization
    // header never left the first server.
    EXPECT_EQ(reply.status, 302);
    EXPECT_TRUE(target.requests().empty());
}

TEST(HttpClient, ProxyFromTheEnvironmentIsIgnored) {
    FakeSibling proxy;
    FakeSibling fake;
    fake.answer("GET", "/direct", FakeAnswer::json(200, R"({"direct":true})"));
    std::string proxyURL = proxy.origin();
    // All four common spellings point at a live fake proxy. If the client used any of them, the
    // proxy would record the request.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
        setenv(name, proxyURL.c_str(), 1);
    }
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    // Created after the variables are set, in case the client reads them when it is made.
    auto client = HttpClient::create();
    HttpReply reply = exchange(*client, get(fake, "/direct"));
    // The variables are removed before the expectations, so later tests in this process run
    // without them whatever the outcome here.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
        unsetenv(name);
    }
    EXPECT_EQ(reply.body, R"({"direct":true})");
    EXPECT_TRUE(proxy.requests().empty());
}

// An answer belongs to the one request it came for. A sibling that answers a request twice, or
// sends bytes past an answer's length, reaches no later exchange: each exchange, of any
// method, gets its own answer, on a connection of its own.
TEST(HttpClient, ASecondAnswerReachesNoOtherExchange) {
    // A whole second response. Content-Length 14 matches the 14 bytes of its body, so a reused
    // connection would read it as a valid answer to the next request.
    const std::string stray =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: 14\r\n\r\n{\"stray\":true}";
    // The first kind of after-bytes is that complete stray response; the second is loose bytes
    // with no status line.
    for (const std::string& after : {stray, std::string(R"({"past":"its length"})")}) {
        FakeSibling fake;
        auto twice = FakeAnswer::json(200, R"({"n":0})");
        twice.after = after;
        // answerOnce serves /0 a single time. Every answer here, including this one, is followed
        // by the after-bytes.
        fake.answerOnce("GET", "/0", twice);
        for (int i = 1; i <= 6; ++i) {
            auto answer = FakeAnswer::json(200, "{\"n\":" + std::to_string(i) + "}");
            answer.after = after;
            // Odd numbers are POSTs and even numbers GETs, so both methods follow an answer that
            // had stray bytes.
            fake.answer(i % 2 ? "POST" : "GET", "/" + std::to_string(i), answer);
        }
        auto client = HttpClient::create();
        EXPECT_EQ(exchange(*client, get(fake, "/0")).body, R"({"n":0})");
        for (int i = 1; i <= 6; ++i) {
            // The stray bytes of the previous answer are there before this request is sent.
            std::this_thread::sleep_for(60ms);
            HttpExchange x = get(fake, "/" + std::to_string(i));
            if (i % 2) {
                x.method = "POST";
                x.body = "{}";
            }
            HttpReply reply = exchange(*client, x);
            EXPECT_EQ(reply.status, 200) << i;
            // Each body carries its own index, so a stray answer handed to the wrong exchange
            // would show as a different body.
            EXPECT_EQ(reply.body, "{\"n\":" + std::to_string(i) + "}") << i;
        }
        auto requests = fake.requests();
        // /0 plus six numbered routes.
        ASSERT_EQ(requests.size(), 7u);
        // The fake numbers connections from 1 in the order they arrive. Request i on connection i
        // + 1 means no connection carried two requests.
        for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].connection, i + 1);
    }
}

// A completion that throws ends neither the worker nor the client: one line is logged, each
// completion ran once, and later exchanges are answered as usual.
TEST(HttpClient, ACompletionThatThrowsIsLoggedAndTheWorkersGoOn) {
    // The capture starts before the client exists, so that lines logged from worker threads are
    // caught.
    testing::LogCapture log;
    FakeSibling fake;
    fake.answer("GET", "/x", FakeAnswer::json(200, "{}"));
    auto client = HttpClient::create();
    constexpr std::size_t n = 12;
    Tally tally(n);
    for (std::size_t i = 0; i < n; ++i) {
        // count is a copy of the Tally callback, so it runs before the throw. Even indices throw
        // and odd ones return normally, which gives six throwing completions out of twelve.
        client->send(get(fake, "/x"), [&tally, i, count = tally.completion(i)](HttpReply reply) {
            count(std::move(reply));
            if (i % 2 == 0) throw std::runtime_error("completion " + std::to_string(i));
        });
    }
    // Waits for all twelve: a worker ended by a throw would leave some slots uncalled and make
    // this false.
    ASSERT_TRUE(tally.waitAll());
    // A fresh exchange is still answered after the throws.
    EXPECT_EQ(exchange(*client, get(fake, "/x")).status, 200);
    // Drops the client before the counts and the log are read.
    client.reset();
    EXPECT_EQ(tally.calls, std::vector<int>(n, 1));
    auto lines = log.lines();
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected;
    // One line for each even index 0, 2, …, 10, with the exception's message at the end.
    for (std::size_t i = 0; i < n; i += 2) {
        expected.push_back("[Tolvane] an HTTP completion failed: completion " + std::to_string(i));
    }
    // Both lists are sorted because completions on different workers may log in any order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

// libcurl makes the pipe that wakes a waiting worker together with the worker's multi handle,
// and goes on without one when it has no descriptor for it (a client made while the program is
// out of descriptors). Such workers still take every exchange, idle or busy, and deadlines run.
TEST(HttpClientDeathTest, WorkersThatLibcurlCannotWakeStillTakeExchanges) {
    // The threadsafe style re-runs the test binary for the child, so exhausting descriptors does
    // not affect the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string failures;
            auto expect = [&](bool holds, const char* what) {
                // gtest expectations in the child do not reach the parent, so failures are
                // gathered into text. That text goes to stderr, and the exit code carries the
                // result.
                if (!holds) failures += std::string(what) + "; ";
            };
            FakeSibling fake;
            fake.answer("GET", "/x", FakeAnswer::json(200, "{}"));
            fake.answer("GET", "/held", {.hold = true});
            // libcurl's and OpenSSL's own set-up first, while they can still open files.
            HttpClient::create();
            std::shared_ptr<HttpClient> client;
            {
                testing::ExhaustedDescriptors exhausted;
                expect(exhausted.full(), "descriptors left");
                client = HttpClient::create();
            }
            auto answered = [&](HttpExchange x) -> std::optional<HttpReply> {
                // Shared, so the promise outlives this lambda if the 10-second wait gives up and
                // the completion runs later.
                auto reply = std::make_shared<std::promise<HttpReply>>();
                auto future = reply->get_future();
                client->send(std::move(x),
                             [reply](HttpReply r) { reply->set_value(std::move(r)); });
                // A worker that never picks the exchange up fails the check here instead of
                // hanging the child.
                if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
                return future.get();
            };
            auto idle = answered(get(fake, "/x"));
            expect(idle && idle->status == 200, "an idle worker took no exchange");
            // Every worker busy (there are at most four): the next exchange is started while
            // the others run, not when their deadlines end them.
            constexpr std::size_t held = 4;
            Tally tally(held);
            for (std::size_t i = 0; i < held; ++i) {
                // Four held exchanges, one per worker, each ended by its 4-second deadline if
                // nothing else ends it.
                HttpExchange x = get(fake, "/held");
                // Long enough that the busy check below ends well before any deadline runs out.
                x.deadline = 4s;
                client->send(std::move(x), tally.completion(i));
            }
            expect(fake.waitForHeld(held), "held exchanges not sent");
            auto busy = answered(get(fake, "/x"));
            expect(busy && busy->status == 200, "a busy worker took no exchange");
            {
                std::lock_guard lock(tally.mutex);
                expect(tally.calls == std::vector<int>(held, 0), "taken only after the others");
            }
            expect(tally.waitAll(), "deadlines did not run");
            for (const auto& reply : tally.replies) {
                // Each held exchange ends through its own deadline, even on workers created
                // without a wake-up pipe.
                expect(reply.failure == HttpReply::Failure::timedOut, "not timed out");
            }
            std::fputs(failures.c_str(), stderr);
            std::_Exit(failures.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(HttpClient, CompletionMaySendAgain) {
    FakeSibling fake;
    fake.answer("GET", "/step", FakeAnswer::json(200, "{}"));
    auto client = HttpClient::create();
    std::promise<int> done;
    // The function captures itself by reference, so each completion can call it again for the next
    // step.
    std::function<void(int)> step = [&](int left) {
        client->send(get(fake, "/step"), [&, left](HttpReply reply) {
            // A failed reply stops the chain early; done then carries a nonzero count and fails
            // the check below.
            if (left == 0 || !reply.answered()) {
                done.set_value(left);
                return;
            }
            step(left - 1);
        });
    };
    // Steps 3, 2, 1 and 0 each send once, so the fake sees four requests and done receives 0.
    step(3);
    EXPECT_EQ(done.get_future().get(), 0);
    // Four requests: one for each step from 3 down to 0.
    EXPECT_EQ(fake.count("GET", "/step"), 4u);
}

TEST(HttpClient, ShutdownAnswersEveryExchangeOnce) {
    FakeSibling fake;
    fake.answer("GET", "/held", {.hold = true});
    constexpr std::size_t n = 6;
    // Slot n is for the exchange that completion 0 sends while the client is shutting down.
    Tally tally(n + 1);
    {
        auto client = HttpClient::create();
        for (std::size_t i = 0; i < n; ++i) {
            HttpExchange x = get(fake, "/held");
            // A 60-second deadline, so that only shutdown can end these exchanges within the
            // 20-second wait below.
            x.deadline = 60s;
            HttpCompletion inner = tally.completion(i);
            if (i == 0) {
                // A completion that sends again while the client shuts down.
                client->send(x, [&tally, client = client.get(), x, inner](HttpReply reply) {
                    inner(std::move(reply));
                    client->send(x, tally.completion(n));
                });
            } else {
                client->send(x, inner);
            }
        }
        // All six reach the fake before the scope ends, so they are in flight when the client is
        // destroyed.
        ASSERT_TRUE(fake.waitForHeld(n));
    }
    // By now the scope has ended and the only client reference is gone. The wait covers slot n
    // too.
    ASSERT_TRUE(tally.waitAll());
    for (std::size_t i = 0; i <= n; ++i) {
        // Exactly one call for each exchange, including the one sent during shutdown, and every
        // reply has Failure::shutdown.
        EXPECT_EQ(tally.calls[i], 1) << i;
        EXPECT_EQ(tally.replies[i].failure, HttpReply::Failure::shutdown) << i;
    }
}

TEST(HttpClient, LastReferenceMayGoInsideACompletion) {
    FakeSibling fake;
    fake.answer("GET", "/x", {.hold = true});
    std::promise<int> status;
    // The temporary client from create() is released at the end of this statement. From then on,
    // the transport is the only thing keeping the client alive.
    HttpTransport transport = HttpClient::create()->transport();
    // This copy goes into the completion, so the completion ends up holding the last reference.
    HttpTransport keep = transport;
    transport(get(fake, "/x"), [&status, keep = std::move(keep)](HttpReply reply) {
        status.set_value(reply.status);
    });
    ASSERT_TRUE(fake.waitForHeld(1));
    // From here the completion holds the only reference: the client goes away on its worker.
    transport = nullptr;
    fake.release();
    // The completion still runs, and gets 200, even though it holds the last reference while it
    // runs.
    EXPECT_EQ(status.get_future().get(), 200);
}

// The last reference goes inside one completion while other exchanges are still running, on
// its worker and on the others: each of those ends once with Failure::shutdown.
TEST(HttpClient, LastReferenceInsideACompletionEndsTheOtherExchanges) {
    // Two fakes, so that releasing /last leaves the eight /held exchanges waiting.
    FakeSibling held;
    held.answer("GET", "/held", {.hold = true});
    FakeSibling last;
    last.answer("GET", "/last", {.hold = true});
    constexpr std::size_t n = 8;
    Tally tally(n + 1);
    HttpTransport transport = HttpClient::create()->transport();
    for (std::size_t i = 0; i < n; ++i) {
        HttpExchange x = get(held, "/held");
        // Only shutdown can end these within the wait below.
        x.deadline = 60s;
        transport(x, tally.completion(i));
    }
    ASSERT_TRUE(held.waitForHeld(n));
    HttpTransport keep = transport;
    // Slot n's completion owns keep. Once it runs and is destroyed, it drops the last reference on
    // its own worker.
    transport(get(last, "/last"), [keep = std::move(keep), done = tally.completion(n)](
                                      HttpReply reply) mutable { done(std::move(reply)); });
    ASSERT_TRUE(last.waitForHeld(1));
    // The transport is dropped before release, so the completion for /last holds the only
    // reference.
    transport = nullptr;
    last.release();
    ASSERT_TRUE(tally.waitAll());
    std::lock_guard lock(tally.mutex);
    // The exchange that owned the reference got its real answer; the eight others end with
    // Failure::shutdown.
    EXPECT_EQ(tally.replies[n].status, 200);
    for (std::size_t i = 0; i <= n; ++i) {
        EXPECT_EQ(tally.calls[i], 1) << i;
        if (i < n) {
            EXPECT_EQ(tally.replies[i].failure, HttpReply::Failure::shutdown) << i;
        }
    }
}

TEST(HttpClient, ManyConcurrentExchanges) {
    FakeSibling fake;
    fake.respond("POST", "/echo",
                 [](const testing::RecordedRequest& r) { return FakeAnswer::json(200, r.body); });
    auto client = HttpClient::create();
    // Four threads sending 50 exchanges each, 200 in all, all at the same time.
    constexpr std::size_t threads = 4, each = 50;
    Tally tally(threads * each);
    std::vector<std::thread> senders;
    for (std::size_t t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (std::size_t i = 0; i < each; ++i) {
                std::size_t k = t * each + i;
                HttpExchange x = get(fake, "/echo");
                x.method = "POST";
                // The body carries the slot index k, so each reply can be matched to the
                // completion it reached.
                x.body = std::to_string(k);
                client->send(x, tally.completion(k));
            }
        });
    }
    for (auto& s : senders) s.join();
    ASSERT_TRUE(tally.waitAll());
    for (std::size_t k = 0; k < threads * each; ++k) {
        EXPECT_EQ(tally.calls[k], 1);
        EXPECT_EQ(tally.replies[k].status, 200);
        // The body equals the slot's own index, so no reply reached another exchange's completion.
        EXPECT_EQ(tally.replies[k].body, std::to_string(k));
    }
}

}  // namespace
}  // namespace tolvane
