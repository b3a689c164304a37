/*
 * Tests FraymarkAILink by driving handle() and access() through LinkFixture, whose FakeTransport
 * keeps every exchange sent to Settings until the test answers it by hand. The settable clock
 * `now` decides the 30-second announcement throttle and the 5-second status cache, so most tests
 * move it explicitly before acting. A status or broker completion left unanswered stays pending in
 * the transport, so tests answer each check they start. This is why linkActive() answers the first
 * status check itself. The groups cover access state and announcements, the route gates, body
 * checks, forwarding to the broker and mapping of its replies, and the static helpers on their
 * own.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/text.hpp"
#include "settings_link/ai_link_fixture.hpp"
#include "support/log_capture.hpp"

namespace tolvane {
namespace {

using testing::failure;
using testing::kOtherToken;
using testing::kToken;
using testing::pageHeaders;
using testing::reply;
using testing::settingsHeaders;

using AILink = testing::LinkFixture;

// Reads the answer's body as Json so a check can compare it with a Json literal in one expression.
Json body(const Answer& answer) {
    return answer.body;
}

// Access state and announcements.

TEST_F(AILink, AnnouncementsAreThrottledWhileNotLinked) {
    // The time of this announcement starts the 30-second window that the steps below measure from.
    link->announce();  // the server became ready
    ASSERT_EQ(settings.count("/api/connections/announce"), 1u);
    const auto& sent = settings.to("/api/connections/announce")[0]->exchange;
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, "http://127.0.0.1:3220/api/connections/announce");
    EXPECT_EQ(sent.headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Content-Type", "application/json"},
                                {"X-Tolvane-AI-Protocol", "1"},
                                {"X-Tolvane-AI-App", "fraymark"}}));
    EXPECT_EQ(sent.body, R"({"appId":"fraymark"})");
    // Announcements carry a 1500 ms deadline, shorter than the status check's 2000 ms.
    EXPECT_EQ(sent.deadline.count(), 1500);

    // Traced: 29'999 ms sends nothing and 30'000 ms sends the second announcement, so exactly 30 s
    // is enough. At 45'000 only 15 s have passed since that second one. A clock set back an hour
    // gives a negative gap, and that counts as too soon. At 60'000, 30 s after the second one, the
    // third goes out.
    const std::int64_t start = now;
    const struct {
        std::int64_t at;  // milliseconds after the server's announcement
        std::size_t announcements;
    } steps[] = {
        {0, 1},      {10'000, 1},     {29'999, 1}, {30'000, 2},  // 30 s after the last one
        {45'000, 2}, {-3'600'000, 2},  // clock set back an hour: a negative difference is too soon
        {60'000, 3},
    };
    // While unlinked, each access answers notConnected at once, and only the throttle decides
    // whether it also announces.
    for (const auto& step : steps) {
        now = start + step.at;
        EXPECT_EQ(accessNow(), FraymarkAIAccess::notConnected) << step.at;
        EXPECT_EQ(settings.count("/api/connections/announce"), step.announcements) << step.at;
    }
    // An unlinked link never asks Settings for its status.
    EXPECT_EQ(settings.count("/api/ai/status"), 0u);
}

// A new link has no earlier announcement, so the first access sends one at the unchanged clock,
// and the other nine fall inside its window.
TEST_F(AILink, FreshLinkAnnouncesOnFirstAccess) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(accessNow(), FraymarkAIAccess::notConnected);
    EXPECT_EQ(settings.count("/api/connections/announce"), 1u);
}

// Each 40 s step passes the 30 s throttle. The empty transport therefore shows that the disabled
// state sends no announcement, not that the throttle held one back.
TEST_F(AILink, TurnedOffNeverAnnouncesNorChecks) {
    ASSERT_EQ(call("POST", "/api/settings/ai/unlink", settingsHeaders(),
                   R"({"appId":"fraymark","reason":"disabled"})")
                  .status,
              200);
    for (int i = 0; i < 3; ++i) {
        now += 40'000;
        EXPECT_EQ(accessNow(), FraymarkAIAccess::disabled);
    }
    EXPECT_TRUE(settings.sent.empty());
}

// Once linked, access depends on a status check, so the first access is left pending instead of
// answered.
TEST_F(AILink, StatusCheckIsCachedForFiveSeconds) {
    ASSERT_EQ(linkWith(kToken).status, 200);
    const std::int64_t t0 = now;
    EXPECT_EQ(accessNow(), std::nullopt);  // waits for the check
    ASSERT_EQ(settings.count("/api/ai/status"), 1u);
    const auto& sent = settings.to("/api/ai/status")[0]->exchange;
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.url, "http://127.0.0.1:3220/api/ai/status");
    // No token, no protocol header on the status check.
    EXPECT_EQ(sent.headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Accept", "application/json"}, {"X-Tolvane-AI-App", "fraymark"}}));
    // The 64000-byte cap here is the limit tested by the 64000 and 64001 byte cases in
    // StatusAnswersAndWhatTheyMean.
    EXPECT_EQ(sent.deadline.count(), 2000);
    EXPECT_EQ(sent.bodyCap, 64000u);

    now = t0 + 200;
    // The cache age counts from this answer at t0+200, not from when the check was sent.
    settings.answer("/api/ai/status", reply(200, R"({"configured":true})"));
    now = t0 + 1000;
    EXPECT_EQ(accessNow(), FraymarkAIAccess::active);
    // Age 4999 ms is still fresh. At t0+5200 below, the age is exactly 5000 ms, which counts as
    // stale and starts a second check.
    now = t0 + 5199;
    EXPECT_EQ(accessNow(), FraymarkAIAccess::active);
    now = t0 - 60'000;  // clock set back: a negative age counts as fresh
    EXPECT_EQ(accessNow(), FraymarkAIAccess::active);
    EXPECT_EQ(settings.count("/api/ai/status"), 1u);
    now = t0 + 5200;
    EXPECT_EQ(accessNow(), std::nullopt);
    EXPECT_EQ(settings.count("/api/ai/status"), 2u);
    // A linked link does not announce when it checks its status.
    EXPECT_EQ(settings.count("/api/connections/announce"), 0u);
}

// linkActive leaves one answered and cached check. Linking again, even with the same token, drops
// that answer, so the next access waits on a second check.
TEST_F(AILink, LinkAgainDropsTheCachedAnswer) {
    linkActive();
    EXPECT_EQ(accessNow(), FraymarkAIAccess::active);
    ASSERT_EQ(linkWith(kToken).status, 200);
    EXPECT_EQ(accessNow(), std::nullopt);
    EXPECT_EQ(settings.count("/api/ai/status"), 2u);
}

// Three callers arrive while one check is pending. They share a single exchange and are answered
// in the order they called.
TEST_F(AILink, CallersDuringACheckShareItsAnswerInCallOrder) {
    ASSERT_EQ(linkWith(kToken).status, 200);
    std::vector<std::pair<int, FraymarkAIAccess>> answered;
    for (int i = 0; i < 3; ++i)
        link->access([&, i](FraymarkAIAccess a) { answered.emplace_back(i, a); });
    EXPECT_EQ(settings.count("/api/ai/status"), 1u);
    EXPECT_TRUE(answered.empty());
    settings.answer("/api/ai/status", reply(200, R"({"configured":false,"access":"disabled"})"));
    ASSERT_EQ(answered.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(answered[i].first, i);
        EXPECT_EQ(answered[i].second, FraymarkAIAccess::disabled);
    }
}

// The first round replaces the token while its check is pending, so the answer reaches the late
// caller but is not cached, and the next access starts another check. That check is answered so
// nothing stays pending into the second round. In the second round the token is unlinked and then
// linked again with the same value, and that answer is cached.
TEST_F(AILink, AnswerForAReplacedTokenIsGivenButNotCached) {
    for (bool unlink : {false, true}) {
        ASSERT_EQ(linkWith(kToken).status, 200);
        EXPECT_EQ(accessNow(), std::nullopt);
        std::size_t checks = settings.count("/api/ai/status");
        if (unlink) {
            ASSERT_EQ(call("POST", "/api/settings/ai/unlink", settingsHeaders(),
                           R"({"appId":"fraymark"})")
                          .status,
                      200);
            ASSERT_EQ(linkWith(kToken).status, 200);  // the same token, but a new link
        } else {
            ASSERT_EQ(linkWith(kOtherToken).status, 200);
        }
        std::optional<FraymarkAIAccess> late;
        link->access([&](FraymarkAIAccess a) { late = a; });  // joins the check in flight
        settings.answer("/api/ai/status", reply(200, R"({"configured":true})"));
        EXPECT_EQ(late, FraymarkAIAccess::active);
        // Same token again after an unlink: the answer was for that token, so it is cached.
        EXPECT_EQ(accessNow().has_value(), unlink) << unlink;
        // The expected count is checks plus one new check after the token change, and checks alone
        // after relinking the same token.
        EXPECT_EQ(settings.count("/api/ai/status"), checks + (unlink ? 0 : 1)) << unlink;
        if (!unlink) settings.answer("/api/ai/status", reply(200, R"({"configured":true})"));
    }
}

// The prefix is 26 bytes, so 64000 - 26 - 2 = 63972 'p' bytes sit before the closing quote and
// brace, making exactly 64000 bytes.
TEST_F(AILink, StatusAnswersAndWhatTheyMean) {
    const std::string padded64000 = [] {
        std::string body = R"({"configured":true,"pad":")";
        body += std::string(64000 - body.size() - 2, 'p');
        return body + "\"}";
    }();
    ASSERT_EQ(padded64000.size(), 64000u);
    const auto unavailable = FraymarkAIAccess::settingsUnavailable;
    HttpReply oversized = reply(200, padded64000);
    // The body is still the 64000 bytes. Only the flag tells the link that the cap was passed, and
    // that alone makes it unavailable.
    oversized.oversized = true;  // the 64001st byte arrived
    // configured:true means active whatever access says. configured:false with access "disabled"
    // means disabled, and any other or non-text access means notConnected. A wrong type, a
    // non-object, bad JSON or UTF-8, an empty body, any status besides 200 and any transport
    // failure all mean settingsUnavailable.
    const struct {
        const char* name;
        HttpReply reply;
        FraymarkAIAccess expected;
    } cases[] = {
        {"configured", reply(200, R"({"configured":true})"), FraymarkAIAccess::active},
        {"configured, access says disabled",
         reply(200, R"({"configured":true,"access":"disabled"})"), FraymarkAIAccess::active},
        {"disabled", reply(200, R"({"configured":false,"access":"disabled"})"),
         FraymarkAIAccess::disabled},
        {"not configured", reply(200, R"({"configured":false,"access":"other"})"),
         FraymarkAIAccess::notConnected},
        {"access not text", reply(200, R"({"configured":false,"access":["disabled"]})"),
         FraymarkAIAccess::notConnected},
        {"64000 bytes", reply(200, padded64000), FraymarkAIAccess::active},
        {"64001 bytes", oversized, unavailable},
        {"configured as text", reply(200, R"({"configured":"true"})"), unavailable},
        {"configured as number", reply(200, R"({"configured":1})"), unavailable},
        {"array", reply(200, "[true]"), unavailable},
        {"null", reply(200, "null"), unavailable},
        {"not JSON", reply(200, "{configured:true}"), unavailable},
        {"invalid UTF-8", reply(200, "{\"configured\":true,\"x\":\"\xFF\"}"), unavailable},
        {"empty", reply(200, ""), unavailable},
        {"201", reply(201, R"({"configured":true})"), unavailable},
        {"500", reply(500, R"({"configured":true})"), unavailable},
        {"302", reply(302, R"({"configured":true})"), unavailable},
        {"refused", failure(HttpReply::Failure::refused), unavailable},
        {"time-out", failure(HttpReply::Failure::timedOut), unavailable},
        {"shut down", failure(HttpReply::Failure::shutdown), unavailable},
    };
    // Linking again each round empties the cache, so every case starts a fresh check. It also
    // caches that case's verdict. At the same clock plus 5000 ms that verdict goes stale, and the
    // test answers the new check so none is left pending.
    for (const auto& c : cases) {
        ASSERT_EQ(linkWith(kToken).status, 200);  // clears the cache
        std::optional<FraymarkAIAccess> seen;
        link->access([&](FraymarkAIAccess a) { seen = a; });
        settings.answer("/api/ai/status", c.reply);
        EXPECT_EQ(seen, c.expected) << c.name;
        // Whatever the answer, it is cached and the next check can start.
        EXPECT_EQ(accessNow(), c.expected) << c.name;
        now += 5000;
        EXPECT_EQ(accessNow(), std::nullopt) << c.name;
        settings.answer("/api/ai/status", reply(200, R"({"configured":true})"));
    }
}

// link.reset() destroys the link while its check is pending. Both waiters get settingsUnavailable
// during that teardown, so none is left without an answer.
TEST_F(AILink, WaitersAreAnsweredWhenTheLinkGoesAway) {
    ASSERT_EQ(linkWith(kToken).status, 200);
    int answered = 0;
    for (int i = 0; i < 2; ++i) {
        link->access([&](FraymarkAIAccess a) {
            EXPECT_EQ(a, FraymarkAIAccess::settingsUnavailable);
            ++answered;
        });
    }
    link.reset();
    EXPECT_EQ(answered, 2);
    // The check's own reply finds no link and does nothing.
    settings.answer("/api/ai/status", reply(200, R"({"configured":true})"));
    EXPECT_EQ(answered, 2);
}

// A status check that cannot be sent ends at once: its callers are answered as when Settings
// does not answer, and the next caller starts a check of its own instead of waiting for one
// that never ends.
TEST_F(AILink, AStatusCheckThatCannotBeSentEndsItsWait) {
    // With throws set, the transport lambda throws before keeping anything. The link logs the
    // exception text and answers settingsUnavailable at once.
    ASSERT_EQ(linkWith(kToken).status, 200);
    testing::LogCapture log;
    settings.throws = true;
    EXPECT_EQ(accessNow(), FraymarkAIAccess::settingsUnavailable);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[Fraymark AI] the status check failed: cannot send"});
    settings.throws = false;
    // The failed check was not cached and nothing of it stays pending, so this access starts the
    // only exchange the transport holds.
    EXPECT_EQ(accessNow(), std::nullopt);
    ASSERT_EQ(settings.count("/api/ai/status"), 1u);
    settings.answer("/api/ai/status", reply(200, R"({"configured":true})"));
    EXPECT_EQ(accessNow(), FraymarkAIAccess::active);
}

// A waiter that throws keeps no other waiter from its answer, when the check ends and when the
// link goes away.
TEST_F(AILink, AWaiterThatThrowsKeepsNoOtherFromItsAnswer) {
    // The link is made anew each round, because the second round destroys it and the first
    // replaces the fixture's link.
    for (bool linkGoes : {false, true}) {
        SCOPED_TRACE(linkGoes ? "link goes away" : "check answered");
        link = FraymarkAILink::create("http://127.0.0.1:3220", settings.transport(),
                                      [this] { return now.load(); });
        ASSERT_EQ(linkWith(kToken).status, 200);
        testing::LogCapture log;
        std::vector<FraymarkAIAccess> answered;
        for (int i = 0; i < 3; ++i) {
            link->access([&, i](FraymarkAIAccess a) {
                answered.push_back(a);
                // Only the middle waiter throws, after recording its answer. The other two still
                // getting theirs shows the link keeps going past the failure.
                if (i == 1) throw std::runtime_error("waiter");
            });
        }
        if (linkGoes) {
            link.reset();
        } else {
            settings.answer("/api/ai/status", reply(200, R"({"configured":true})"));
        }
        const auto expected =
            linkGoes ? FraymarkAIAccess::settingsUnavailable : FraymarkAIAccess::active;
        EXPECT_EQ(answered, std::vector<FraymarkAIAccess>(3, expected));
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"[Fraymark AI] an access completion failed: waiter"});
    }
}

// settingsUrl is the Settings base URL with a trailing slash. Written with escaped slashes, the
// expected text lists members in name order and turns each '/' into '\/'.
TEST(AIAccess, ValuesAndTheirJson) {
    EXPECT_EQ(FraymarkAIAccess::active.json(),
              Json::parse(R"({"state":"active","allowed":true,"label":"","message":"",
                              "settingsUrl":"http://127.0.0.1:3220/"})"));
    EXPECT_EQ(
        json::write(FraymarkAIAccess::active.json(), json::Slashes::escaped),
        R"({"allowed":true,"label":"","message":"","settingsUrl":"http:\/\/127.0.0.1:3220\/","state":"active"})");
    // httpStatus() gives 403 only for disabled, and 503 for every other state, active included.
    const struct {
        const FraymarkAIAccess& access;
        const char* state;
        bool allowed;
        int status;
    } cases[] = {
        {FraymarkAIAccess::active, "active", true, 503},
        {FraymarkAIAccess::disabled, "disabled", false, 403},
        {FraymarkAIAccess::notConnected, "not-connected", false, 503},
        {FraymarkAIAccess::settingsUnavailable, "settings-unavailable", false, 503},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.access.state, c.state);
        EXPECT_EQ(c.access.allowed, c.allowed);
        EXPECT_EQ(c.access.httpStatus(), c.status) << c.state;
        // Every refused state must carry a label and a message that ends with the same reassurance
        // sentence.
        if (!c.allowed) {
            EXPECT_FALSE(c.access.label.empty());
            EXPECT_TRUE(
                text::endsWith(c.access.message, "Everything that does not use AI still works."))
                << c.state;
        }
    }
}

TEST(AIAccess, FingerprintIsAShortDigest) {
    // The exact value for "abc" pins the digest algorithm. The other checks only fix the form: 16
    // lowercase hex digits.
    EXPECT_EQ(FraymarkAILink::fingerprint("abc"), "ba7816bf8f01cfea");
    std::string fp = FraymarkAILink::fingerprint(kToken);
    EXPECT_EQ(fp.size(), 16u);
    EXPECT_TRUE(text::allLowerHex(fp));
}

// Routes.

TEST_F(AILink, RefusedAtTheGate) {
    Headers foreign = pageHeaders();
    foreign["host"] = "localhost:8767";
    Headers noHost = settingsHeaders();
    noHost.erase("host");
    // Every route returns the same 404 as an unknown path in four cases: a non-local peer, even
    // with good headers, a host on another port, and no host at all.
    for (const auto& path : FraymarkAILink::routes()) {
        for (const auto& [headers, local] :
             {std::pair{settingsHeaders(), false}, std::pair{pageHeaders(), false},
              std::pair{foreign, true}, std::pair{noHost, true}}) {
            for (const char* method : {"GET", "POST"}) {
                Answer a = call(method, path, headers, R"({"appId":"fraymark"})", local);
                EXPECT_EQ(a.status, 404) << path;
                EXPECT_EQ(body(a), Json({{"error", "Not found."}})) << path;
            }
        }
    }
    // The host check ignores letter case: an upper-case host on port 8766 is let through.
    Headers upper = pageHeaders();
    upper["host"] = "LOCALHOST:8766";
    EXPECT_EQ(call("GET", "/api/ai/access", upper).status, 200);
    EXPECT_TRUE(link->handles("/api/ai/access"));
    // handles() matches whole paths only, so a trailing slash or a shorter prefix is not handled.
    EXPECT_FALSE(link->handles("/api/ai/access/"));
    EXPECT_FALSE(link->handles("/api/ai"));
}

// Before linking, the query reports linked false with no fingerprint. After linking it adds the
// fingerprint of the token, never the token itself.
TEST_F(AILink, LinkQueryAndItsRefusals) {
    Answer before = call("GET", "/api/settings/ai/link", settingsHeaders());
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(body(before), Json({{"appId", "fraymark"}, {"linked", false}}));
    ASSERT_EQ(linkWith(kToken).status, 200);
    Answer after = call("GET", "/api/settings/ai/link", settingsHeaders());
    EXPECT_EQ(body(after), Json({{"appId", "fraymark"},
                                 {"linked", true},
                                 {"fingerprint", FraymarkAILink::fingerprint(kToken)}}));

    // On this GET any sec-fetch-site value is refused, even "none". Any origin is refused too. The
    // protocol header must be exactly "1", so "01" fails, and both Settings headers must be
    // present.
    const std::vector<std::pair<std::string, std::optional<std::string>>> changes = {
        {"sec-fetch-site", "none"},
        {"origin", "http://127.0.0.1:8766"},
        {"x-tolvane-settings-protocol", "01"},
        {"x-tolvane-settings-protocol", std::nullopt},
        {"x-tolvane-settings-installation", std::nullopt},
    };
    for (const auto& [name, value] : changes) {
        Headers h = settingsHeaders();
        if (value) {
            h[name] = *value;
        } else {
            h.erase(name);
        }
        Answer a = call("GET", "/api/settings/ai/link", h);
        EXPECT_EQ(a.status, 403) << name;
        EXPECT_EQ(body(a), Json({{"error", "Settings AI linking is local-only."}})) << name;
    }
}

// link takes only GET and POST, and unlink only POST. Refusals name the route in their error, and
// an origin of "null" or protocol "2" is refused like any other.
TEST_F(AILink, LinkAndUnlinkRefusals) {
    const std::string good = Json{{"appId", "fraymark"}, {"token", kToken}}.dump();
    auto with = [](std::string name, std::optional<std::string> value) {
        Headers h = settingsHeaders();
        if (value) {
            h[name] = *value;
        } else {
            h.erase(name);
        }
        return h;
    };
    const struct {
        std::string method, path;
        Headers headers;
        int status;
        const char* error;
    } cases[] = {
        {"PUT", "/api/settings/ai/link", settingsHeaders(), 403,
         "Settings AI linking is local-only."},
        {"DELETE", "/api/settings/ai/link", settingsHeaders(), 403,
         "Settings AI linking is local-only."},
        {"GET", "/api/settings/ai/unlink", settingsHeaders(), 403,
         "Settings AI unlinking is local-only."},
        {"POST", "/api/settings/ai/link", with("origin", "http://127.0.0.1:8766"), 403,
         "Settings AI linking is local-only."},
        {"POST", "/api/settings/ai/unlink", with("origin", "null"), 403,
         "Settings AI unlinking is local-only."},
        {"POST", "/api/settings/ai/link", with("x-tolvane-settings-protocol", "2"), 403,
         "Settings AI linking is local-only."},
        {"POST", "/api/settings/ai/unlink", with("x-tolvane-settings-installation", std::nullopt),
         403, "Settings AI unlinking is local-only."},
        // Fetch metadata is not looked at on these two.
        {"POST", "/api/settings/ai/link", with("sec-fetch-site", "cross-site"), 200, nullptr},
    };
    for (const auto& c : cases) {
        Answer a = call(c.method, c.path, c.headers, good);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
        if (c.error) {
            EXPECT_EQ(body(a), Json({{"error", c.error}})) << c.method << " " << c.path;
        }
    }
}

TEST_F(AILink, LinkBodies) {
    // Builds a link body for the fixture's app with the given token.
    auto linkBody = [](const std::string& token) {
        return Json{{"appId", "fraymark"}, {"token", token}}.dump();
    };
    // Builds a valid link body of exactly `size` bytes. It drops the closing brace and adds a pad
    // member that fills the body up to size.
    auto padded = [&](std::size_t size) {
        std::string b = linkBody(kToken);
        b.pop_back();
        b += ",\"pad\":\"";
        b += std::string(size - b.size() - 2, 'p');
        return b + "\"}";
    };
    // "tsa1." plus 40 characters from letters, digits, '-' and '_' is 45 bytes. Dropping one
    // leaves 39 characters, which is rejected, while kOtherToken's 41 is accepted.
    const std::string allowed40 = "tsa1.abcdefghijklmnopqrstuvwxyzABCDEFGH-_0123";
    ASSERT_EQ(allowed40.size(), 45u);
    const struct {
        std::string body;
        int status;
    } cases[] = {
        {linkBody(allowed40), 200},
        {linkBody(allowed40.substr(0, allowed40.size() - 1)), 400},
        {linkBody(kToken), 200},
        {padded(4096), 200},
        {padded(4097), 400},
        {linkBody("tsa1." + std::string(39, 'A')), 400},
        {linkBody("tsa1." + std::string(39, 'A') + "+"), 400},
        {linkBody("tsa1." + std::string(39, 'A') + "="), 400},
        {linkBody(kToken + "\n"), 400},
        {linkBody(kToken + "\r\nX-Evil: 1"), 400},
        {linkBody(" " + kToken), 400},
        {linkBody("TSA1." + std::string(40, 'A')), 400},
        {linkBody("tsa1." + std::string(39, 'A') + "\xC3\xA9"), 400},
        {R"({"appId":"FRAYMARK","token":")" + kToken + "\"}", 400},
        {R"({"appId":"other","appId":"fraymark","token":")" + kToken + "\"}", 200},
        {R"({"token":")" + kToken + "\"}", 400},
        {R"({"appId":"fraymark"})", 400},
        {R"({"appId":"fraymark","token":null})", 400},
        {"{}", 400},
        {"[]", 400},
        {"", 400},
        {std::string(100000, '['), 400},
    };
    // Unlinking first makes linked() after each case depend only on that case's body. A rejected
    // body leaves the link unlinked.
    for (const auto& c : cases) {
        ASSERT_EQ(
            call("POST", "/api/settings/ai/unlink", settingsHeaders(), R"({"appId":"fraymark"})")
                .status,
            200);
        Answer a = call("POST", "/api/settings/ai/link", settingsHeaders(), c.body);
        EXPECT_EQ(a.status, c.status) << c.body.substr(0, 80);
        EXPECT_EQ(link->linked(), c.status == 200) << c.body.substr(0, 80);
        if (c.status == 200) {
            EXPECT_EQ(body(a), Json({{"linked", true}, {"appId", "fraymark"}}));
        } else {
            EXPECT_EQ(body(a), Json({{"error", "Invalid Settings AI link."}}));
        }
    }
    // A link clears a turned-off state and sends nothing.
    ASSERT_EQ(call("POST", "/api/settings/ai/unlink", settingsHeaders(),
                   R"({"appId":"fraymark","reason":"disabled"})")
                  .status,
              200);
    // Linking clears the disabled state on its own and sends nothing to Settings.
    ASSERT_EQ(linkWith(kToken).status, 200);
    EXPECT_FALSE(link->isDisabled());
    EXPECT_TRUE(settings.sent.empty());
}

// Each round starts from a cached active answer. unlink accepts extra members, but reason, if
// present, must be exactly "disabled". A rejected unlink keeps both the link and its cached
// answer.
TEST_F(AILink, UnlinkBodies) {
    const struct {
        std::string body;
        int status;
        std::optional<FraymarkAIAccess> after;
    } cases[] = {
        {R"({"appId":"fraymark"})", 200, FraymarkAIAccess::notConnected},
        {R"({"appId":"fraymark","reason":"disabled"})", 200, FraymarkAIAccess::disabled},
        {R"({"appId":"fraymark","other":1})", 200, FraymarkAIAccess::notConnected},
        {R"({"appId":"fraymark","reason":"Disabled"})", 400, std::nullopt},
        {R"({"appId":"fraymark","reason":null})", 400, std::nullopt},
        {R"({"appId":"fraymark","reason":true})", 400, std::nullopt},
        {R"({"reason":"disabled"})", 400, std::nullopt},
        {"", 400, std::nullopt},
        {"{}", 400, std::nullopt},
    };
    for (const auto& c : cases) {
        linkActive();
        Answer a = call("POST", "/api/settings/ai/unlink", settingsHeaders(), c.body);
        EXPECT_EQ(a.status, c.status) << c.body;
        if (c.status == 200) {
            EXPECT_EQ(body(a), Json({{"unlinked", true}, {"appId", "fraymark"}}));
            EXPECT_EQ(accessNow(), c.after) << c.body;
        } else {
            EXPECT_EQ(body(a), Json({{"error", "Invalid Settings AI unlink."}}));
            EXPECT_TRUE(link->linked());
            EXPECT_EQ(accessNow(), FraymarkAIAccess::active) << "the cache stays";
        }
        // Moving 30 s each round puts every round past the announcement window of the round
        // before.
        now += 30'000;
    }
}

// The access route needs GET and the mark header, and does not need an origin. An unlinked link
// answers at once with the notConnected JSON.
TEST_F(AILink, AccessRoute) {
    Headers get = pageHeaders();
    get.erase("origin");
    Answer a = call("GET", "/api/ai/access", get);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(body(a), FraymarkAIAccess::notConnected.json());

    Headers noMark = get;
    noMark.erase("x-tolvane-fraymark");
    Headers foreignOrigin = get;
    foreignOrigin["origin"] = "http://evil.example";
    // Each of these is refused with 403: POST, a missing mark header, and a foreign origin.
    for (const auto& [method, headers] :
         {std::pair{std::string("POST"), get}, std::pair{std::string("GET"), noMark},
          std::pair{std::string("GET"), foreignOrigin}}) {
        Answer refused = call(method, "/api/ai/access", headers);
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(body(refused), Json({{"error", "Use the Fraymark GM window."}}));
    }

    // Linked: answered when the check ends.
    ASSERT_EQ(linkWith(kToken).status, 200);
    // When linked, the route's answer waits for the status check and then carries that check's
    // verdict as its body.
    auto later = start("GET", "/api/ai/access", get);
    EXPECT_FALSE(later->has_value());
    settings.answer("/api/ai/status", reply(200, R"({"configured":false,"access":"disabled"})"));
    ASSERT_TRUE(later->has_value());
    EXPECT_EQ((*later)->status, 200);
    EXPECT_EQ((*later)->body, FraymarkAIAccess::disabled.json());
}

// AI routes need POST, the mark header, the page's own exact origin, no same-site fetch header and
// a JSON content type. The type is compared without regard to case, and parameters are allowed. A
// request passing every gate reaches the link check and gets 503 because nothing is linked.
TEST_F(AILink, AIRequestsFromOutsideThePageAreRefused) {
    const std::string good = R"({"input":"x"})";
    auto without = [](const std::string& name) {
        Headers h = pageHeaders();
        h.erase(name);
        return h;
    };
    auto with = [](const std::string& name, const std::string& value) {
        Headers h = pageHeaders();
        h[name] = value;
        return h;
    };
    const struct {
        std::string method;
        Headers headers;
        int status;
    } cases[] = {
        {"GET", pageHeaders(), 403},
        {"PUT", pageHeaders(), 403},
        {"POST", without("x-tolvane-fraymark"), 403},
        {"POST", without("origin"), 403},
        {"POST", with("origin", "http://localhost:8766/"), 403},
        {"POST", with("sec-fetch-site", "same-site"), 403},
        {"POST", without("content-type"), 403},
        {"POST", with("content-type", "text/plain"), 403},
        {"POST", with("content-type", "application/x-www-form-urlencoded"), 403},
        {"POST", with("content-type", "Application/JSON; charset=utf-8"), 503},
        {"POST", pageHeaders(), 503},  // accepted; not linked
    };
    for (const char* path : {"/api/ai/tactics", "/api/ai/narration", "/api/ai/voice-entry"}) {
        for (const auto& c : cases) {
            std::string b =
                std::string(path) == "/api/ai/voice-entry" ? R"({"audio":"AAAA"})" : good;
            Answer a = call(c.method, path, c.headers, b);
            EXPECT_EQ(a.status, c.status) << path << " " << c.method;
            if (c.status == 403) {
                EXPECT_EQ(body(a), Json({{"error", "Use the Fraymark GM window."}}));
            }
        }
    }
}

// Accepted bodies end in 503 ai-locked and rejected ones in 400, which shows the body checks run
// before the link state is looked at.
TEST_F(AILink, AIRequestBodies) {
    const std::string tactics = "The tactics request is invalid or too large.";
    const std::string narration = "The narration request is invalid or too large.";
    const std::string voice = "The recording is invalid or longer than 12 seconds.";
    auto input = [](const std::string& text) { return Json{{"input", text}}.dump(); };
    auto audio = [](const std::string& text) { return Json{{"audio", text}}.dump(); };
    // Each "e" plus combining accent counts as one character, so 4000 pairs (12000 bytes) pass the
    // 4000-character narration limit and one pair more fails.
    std::string combining;  // 4000 characters of 3 bytes each
    for (int i = 0; i < 4000; ++i) combining += "e\xCC\x81";
    // input("") is 12 bytes, so 16001 - 12 'n' bytes give a body of exactly 16001 bytes.
    std::string narrationBody16001 = input(std::string(16001 - 12, 'n'));
    ASSERT_EQ(narrationBody16001.size(), 16001u);
    const struct {
        const char* path;
        std::string body;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {"/api/ai/tactics", input("Goblin's turn"), ""},
        {"/api/ai/tactics", input(std::string(24000, 'a')), ""},
        {"/api/ai/tactics", input(std::string(24001, 'a')), tactics},
        {"/api/ai/tactics", input(" \n\t\xC2\xA0\xE2\x80\xA8"), tactics},
        {"/api/ai/tactics", input(""), tactics},
        {"/api/ai/tactics", R"({"input":"x","extra":1})", tactics},
        {"/api/ai/tactics", R"({"Input":"x"})", tactics},
        {"/api/ai/tactics", R"({"input":null})", tactics},
        {"/api/ai/tactics", R"({"input":["x"]})", tactics},
        {"/api/ai/tactics", R"(["x"])", tactics},
        {"/api/ai/tactics", "", tactics},
        {"/api/ai/tactics", std::string(100000, '['), tactics},
        {"/api/ai/tactics", input(std::string(63990, 'a')), tactics},  // body over 64000
        {"/api/ai/narration", input(combining), ""},
        {"/api/ai/narration", input(combining + "e\xCC\x81"), narration},
        {"/api/ai/narration", input(std::string(4000, 'a')), ""},
        {"/api/ai/narration", input(std::string(4001, 'a')), narration},
        {"/api/ai/narration", narrationBody16001, narration},
        {"/api/ai/voice-entry", audio("AAAA"), ""},
        {"/api/ai/voice-entry", audio("AA=="), ""},
        {"/api/ai/voice-entry", audio("A+/="), ""},
        {"/api/ai/voice-entry", audio(std::string(700000, 'A')), ""},
        {"/api/ai/voice-entry", audio(std::string(700004, 'A')), voice},
        {"/api/ai/voice-entry", audio("AAAAA"), voice},
        {"/api/ai/voice-entry", audio("AAA\n"), voice},
        {"/api/ai/voice-entry", audio("AAAA\n"), voice},
        {"/api/ai/voice-entry", audio("AA\nA"), voice},
        {"/api/ai/voice-entry", audio("===="), voice},
        {"/api/ai/voice-entry", audio("A==="), voice},
        {"/api/ai/voice-entry", audio("AA=A"), voice},
        {"/api/ai/voice-entry", audio("AA-_"), voice},
        {"/api/ai/voice-entry", audio(""), voice},
        {"/api/ai/voice-entry", audio("\xC3\xA9\xC3\xA9"), voice},
        {"/api/ai/voice-entry", R"({"audio":"AAAA","x":1})", voice},
        {"/api/ai/voice-entry", R"({"audio":12})", voice},
    };
    for (const auto& c : cases) {
        Answer a = call("POST", c.path, pageHeaders(), c.body);
        if (c.refusal.empty()) {
            // Accepted; not linked, so refused for that reason.
            EXPECT_EQ(a.status, 503) << c.path << " " << c.body.substr(0, 60);
            EXPECT_EQ(json::string(a.body, "code"), "ai-locked");
        } else {
            EXPECT_EQ(a.status, 400) << c.path << " " << c.body.substr(0, 60);
            EXPECT_EQ(body(a), Json({{"error", c.refusal}})) << c.path;
        }
    }
}

// With no link the AI route answers 503 and the notConnected message, and unlike access() it sends
// no announcement.
TEST_F(AILink, LockedAnswersWithoutALink) {
    Answer a = call("POST", "/api/ai/tactics", pageHeaders(), R"({"input":"x"})");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(body(a), Json({{"error", FraymarkAIAccess::notConnected.message},
                             {"code", "ai-locked"},
                             {"aiAccess", "not-connected"}}));
    EXPECT_TRUE(settings.sent.empty()) << "no announcement on this path";
    ASSERT_EQ(call("POST", "/api/settings/ai/unlink", settingsHeaders(),
                   R"({"appId":"fraymark","reason":"disabled"})")
                  .status,
              200);
    // Once turned off, the same kind of answer comes with 403 and aiAccess disabled.
    Answer off = call("POST", "/api/ai/narration", pageHeaders(), R"({"input":"x"})");
    EXPECT_EQ(off.status, 403);
    EXPECT_EQ(body(off), Json({{"error", FraymarkAIAccess::disabled.message},
                               {"code", "ai-locked"},
                               {"aiAccess", "disabled"}}));
}

// Broker.

TEST_F(AILink, BrokerRequestsCarryTheTokenAndTheBodies) {
    // Links and caches active, so every case below goes straight to the broker without a further
    // status check.
    linkActive();
    const struct {
        const char* path;
        std::string body;
        Json expected;
    } cases[] = {
        {"/api/ai/tactics", R"({"input":" {\"a\":\"b/c\"} "})",
         FraymarkAILink::brokerBody(R"( {"a":"b/c"} )")},
        // Texts that look like the body's own members, escapes and control characters.
        {"/api/ai/tactics", R"({"input":"\"input\":\"\" \\ \u0001\t\u00e9 \"}"})",
         FraymarkAILink::brokerBody("\"input\":\"\" \\ \x01\t\xC3\xA9 \"}")},
        {"/api/ai/narration", R"({"input":"\"input\":\"\"}"})",
         FraymarkAILink::narrationBrokerBody("\"input\":\"\"}")},
        {"/api/ai/narration", R"({"input":"hit \u00e9"})",
         FraymarkAILink::narrationBrokerBody("hit \xC3\xA9")},
        {"/api/ai/voice-entry", R"({"audio":"ab/+"})",
         FraymarkAILink::transcriptionBrokerBody("ab/+")},
    };
    for (const auto& c : cases) {
        auto answer = start("POST", c.path, pageHeaders(), c.body);
        EXPECT_FALSE(answer->has_value());
        const auto& sent = settings.to("/api/ai/broker").back()->exchange;
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.url, "http://127.0.0.1:3220/api/ai/broker");
        // Only broker requests carry the token, as a Bearer header. They have a 90000 ms deadline
        // and a 4000000-byte reply cap.
        EXPECT_EQ(sent.headers, (std::vector<std::pair<std::string, std::string>>{
                                    {"Content-Type", "application/json"},
                                    {"X-Tolvane-AI-Protocol", "1"},
                                    {"X-Tolvane-AI-App", "fraymark"},
                                    {"Authorization", "Bearer " + kToken}}));
        EXPECT_EQ(sent.deadline.count(), 90000);
        EXPECT_EQ(sent.bodyCap, 4000000u);
        EXPECT_EQ(Json::parse(sent.body), c.expected) << c.path;
        // Byte for byte the writing of the whole body, slashes unescaped.
        EXPECT_EQ(sent.body, json::write(c.expected, json::Slashes::unescaped)) << c.path;
        EXPECT_EQ(sent.body.find("\\/"), std::string::npos) << c.path;
        // Answering each broker exchange keeps the next case from reading a stale completion.
        settings.answer("/api/ai/broker", reply(200, R"({"result":{"line":"x"}})"));
        ASSERT_TRUE(answer->has_value());
    }
    // All cases run at one clock value inside the 5 s cache, so a single status check served every
    // broker request.
    EXPECT_EQ(settings.count("/api/ai/status"), 1u) << "the cached access served all three";
}

// The tactics body has exactly four members: operation, model, feature and payload. The payload
// asks for strict JSON-schema output with no stored response.
TEST(AIBrokerBodies, MembersAndInstructions) {
    Json tactics = FraymarkAILink::brokerBody("in");
    EXPECT_EQ(tactics["operation"], "text");
    EXPECT_EQ(tactics["model"], "tolvane-text");
    EXPECT_EQ(tactics["feature"], "tactics");
    const Json& payload = tactics["payload"];
    EXPECT_EQ(payload["model"], "tolvane-text");
    EXPECT_EQ(payload["store"], false);
    EXPECT_EQ(payload["max_output_tokens"], 350);
    EXPECT_EQ(payload["input"], "in");
    EXPECT_EQ(payload["text"], Json::parse(R"({"format":{"type":"json_schema",
        "name":"fraymark_tactics","strict":true,"schema":{"type":"object",
        "additionalProperties":false,"required":["thisTurn","target","fallback"],
        "properties":{"thisTurn":{"type":"string"},"target":{"type":"string"},
        "fallback":{"type":"string"}}}}})"));
    EXPECT_TRUE(text::startsWith(payload["instructions"].get<std::string>(),
                                 "You suggest what one creature does on its current turn"));
    EXPECT_EQ(tactics.size(), 4u);

    // Narration differs in feature, token limit, schema name and instructions. Its schema requires
    // only "line".
    Json narration = FraymarkAILink::narrationBrokerBody("n");
    EXPECT_EQ(narration["feature"], "narration");
    EXPECT_EQ(narration["payload"]["max_output_tokens"], 120);
    EXPECT_EQ(narration["payload"]["text"]["format"]["name"], "fraymark_narration");
    EXPECT_EQ(narration["payload"]["text"]["format"]["schema"],
              Json::parse(R"({"type":"object","additionalProperties":false,"required":["line"],
                              "properties":{"line":{"type":"string"}}})"));
    EXPECT_TRUE(text::startsWith(
        narration["payload"]["instructions"].get<std::string>(),
        "You write one vivid sentence, at most 30 words, describing this moment of"));

    // Transcription is flat: the audio goes beside the operation members, and there is no payload.
    EXPECT_EQ(FraymarkAILink::transcriptionBrokerBody("AAAA"),
              Json::parse(R"({"operation":"transcription","model":"tolvane-transcription",
                              "feature":"voice-entry","audio":"AAAA"})"));
}

// 700000 characters is the longest accepted audio. Written as '\/' each slash would take two
// bytes, so the body stays under voiceBrokerBytes only because slashes are left unescaped.
TEST_F(AILink, LongestRecordingFitsBecauseSlashesStayUnescaped) {
    linkActive();
    // Escaped, these slashes would double the body past its bound.
    auto answer = start("POST", "/api/ai/voice-entry", pageHeaders(),
                        Json{{"audio", std::string(700000, '/')}}.dump());
    ASSERT_FALSE(answer->has_value());
    const auto& sent = settings.to("/api/ai/broker").back()->exchange;
    EXPECT_LT(sent.body.size(), FraymarkAILink::voiceBrokerBytes);
    settings.answer("/api/ai/broker", reply(200, R"({"result":{"text":"ok"}})"));
    // For voice-entry the route body is the broker's result object itself, not wrapped in a result
    // member.
    EXPECT_EQ((*answer)->body, Json({{"text", "ok"}}));
}

TEST_F(AILink, BrokerAnswersMapToRouteAnswers) {
    const std::string noSuggestion = "Tolvane AI returned no suggestion. Try again.";
    const std::string fallback = "Settings could not complete the AI request.";
    // 500 accented characters plus "x" make 501 characters. The route keeps the first 400
    // characters of the error and cuts a 100-byte code to 60.
    std::string longError;
    for (int i = 0; i < 500; ++i) longError += "e\xCC\x81";  // 500 characters, 1500 bytes
    std::string longCode(100, 'c');
    HttpReply tooBig = reply(200, R"({"result":{"a":1}})");
    tooBig.oversized = true;
    HttpReply tooBigRefusal = reply(429, R"({"error":"slow"})");
    tooBigRefusal.oversized = true;
    HttpReply redirect = reply(302, "");
    redirect.headers = {{"location", "http://127.0.0.1:1/steal"}};
    const struct {
        const char* name;
        HttpReply reply;
        int status;
        Json body;
        bool linkedAfter = true;
        bool disabledAfter = false;
        std::size_t announcements = 0;
    } cases[] = {
        {"success",
         reply(200, R"({"result":{"thisTurn":"a/b"}})"),
         200,
         {{"result", {{"thisTurn", "a/b"}}}}},
        {"result is text", reply(200, R"({"result":"x"})"), 502, {{"error", noSuggestion}}},
        {"result is array", reply(200, R"({"result":[1]})"), 502, {{"error", noSuggestion}}},
        {"no body", reply(200, ""), 502, {{"error", noSuggestion}}},
        {"204", reply(204, ""), 502, {{"error", noSuggestion}}},
        {"4,000,001 bytes", tooBig, 502, {{"error", noSuggestion}}},
        {"4,000,001 bytes on 429", tooBigRefusal, 429, {{"error", fallback}}},
        {"500 with error", reply(500, R"({"error":"boom"})"), 502, {{"error", "boom"}}},
        {"418 empty", reply(418, "{}"), 502, {{"error", fallback}}},
        {"302", redirect, 502, {{"error", fallback}}},
        {"429 long texts",
         reply(429, Json{{"error", longError + "x"}, {"code", longCode}}.dump()),
         429,
         {{"error", text::graphemePrefix(longError + "x", 400)}, {"code", std::string(60, 'c')}}},
        {"error not text", reply(400, R"({"error":42,"code":{}})"), 400, {{"error", fallback}}},
        {"401 with code",
         reply(401, R"({"error":"who","code":"auth"})"),
         401,
         {{"error", "who"}, {"code", "auth"}}},
        {"413", reply(413, R"({"error":"big"})"), 413, {{"error", "big"}}},
        {"503", reply(503, "not json"), 503, {{"error", fallback}}},
        {"403 ai-disabled",
         reply(403, R"({"code":"ai-disabled","error":"x"})"),
         403,
         {{"error", FraymarkAIAccess::disabled.message},
          {"code", "ai-locked"},
          {"aiAccess", "disabled"}},
         false,
         true},
        {"403 other", reply(403, R"({"error":"nope"})"), 403, {{"error", "nope"}}, false, false, 1},
        {"refused",
         failure(HttpReply::Failure::refused),
         502,
         {{"error", "Tolvane Settings did not complete the AI request. Try again."}}},
        {"timed out",
         failure(HttpReply::Failure::timedOut),
         502,
         {{"error", "Tolvane Settings did not complete the AI request. Try again."}}},
    };
    for (const auto& c : cases) {
        // Each case starts 60 s after the last, past the 30 s throttle, so the 403-other case's
        // announcement is never held back by an earlier case.
        now += 60'000;  // every case may announce once
        linkActive();
        std::size_t announced = settings.count("/api/connections/announce");
        auto answer = start("POST", "/api/ai/tactics", pageHeaders(), R"({"input":"x"})");
        settings.answer("/api/ai/broker", c.reply);
        ASSERT_TRUE(answer->has_value()) << c.name;
        EXPECT_EQ((*answer)->status, c.status) << c.name;
        EXPECT_EQ((*answer)->body, c.body) << c.name;
        EXPECT_EQ(link->linked(), c.linkedAfter) << c.name;
        EXPECT_EQ(link->isDisabled(), c.disabledAfter) << c.name;
        EXPECT_EQ(settings.count("/api/connections/announce") - announced, c.announcements)
            << c.name;
    }
}

// Refusals arrive at 0, 10 and 20 s, all inside the 30 s window of the first announcement, so only
// one is sent.
TEST_F(AILink, BrokerRefusalsAnnounceAtMostEveryThirtySeconds) {
    for (int i = 0; i < 3; ++i) {
        linkActive();
        auto answer = start("POST", "/api/ai/tactics", pageHeaders(), R"({"input":"x"})");
        settings.answer("/api/ai/broker", reply(403, "{}"));
        EXPECT_EQ((*answer)->status, 403);
        now += 10'000;
    }
    EXPECT_EQ(settings.count("/api/connections/announce"), 1u);
}

// The refusal belongs to the first token, because kOtherToken was linked while the request was in
// flight. The route still passes the 403 on. The new link stays linked and not disabled, nothing
// is announced, and the query shows the new token's fingerprint.
TEST_F(AILink, RefusalForAnOlderTokenLeavesTheNewLink) {
    for (const char* refusal : {R"({"error":"old"})", R"({"code":"ai-disabled"})"}) {
        linkActive(kToken);
        auto answer = start("POST", "/api/ai/tactics", pageHeaders(), R"({"input":"x"})");
        ASSERT_EQ(linkWith(kOtherToken).status, 200);
        settings.answer("/api/ai/broker", reply(403, refusal));
        ASSERT_TRUE(answer->has_value());
        EXPECT_EQ((*answer)->status, 403);
        if (std::string(refusal).find("ai-disabled") != std::string::npos) {
            EXPECT_EQ(json::string((*answer)->body, "aiAccess"), "disabled");
        } else {
            EXPECT_EQ((*answer)->body, Json({{"error", "old"}}));
        }
        EXPECT_TRUE(link->linked()) << refusal;
        EXPECT_FALSE(link->isDisabled()) << refusal;
        Answer query = call("GET", "/api/settings/ai/link", settingsHeaders());
        EXPECT_EQ(json::string(query.body, "fingerprint"),
                  FraymarkAILink::fingerprint(kOtherToken));
        EXPECT_EQ(settings.count("/api/connections/announce"), 0u);
    }
}

// A failed status check gives settingsUnavailable but still lets the request try the broker. A
// broker failure then answers locked with settings-unavailable, and a broker success answers
// normally.
TEST_F(AILink, BrokerIsTriedWhenTheStatusCheckFails) {
    ASSERT_EQ(linkWith(kToken).status, 200);
    const struct {
        HttpReply broker;
        int status;
        Json body;
    } cases[] = {
        {failure(HttpReply::Failure::refused),
         503,
         {{"error", FraymarkAIAccess::settingsUnavailable.message},
          {"code", "ai-locked"},
          {"aiAccess", "settings-unavailable"}}},
        {reply(200, R"({"result":{"text":"\t a\u200bb \n"}})"), 200, {{"text", "a b"}}},
    };
    for (const auto& c : cases) {
        // The previous case cached settingsUnavailable. Moving 10 s past the 5 s cache makes this
        // request start the new status check answered below.
        now += 10'000;
        auto answer = start("POST", "/api/ai/voice-entry", pageHeaders(), R"({"audio":"AAAA"})");
        settings.answer("/api/ai/status", failure(HttpReply::Failure::refused));
        ASSERT_FALSE(answer->has_value());
        settings.answer("/api/ai/broker", c.broker);
        ASSERT_TRUE(answer->has_value());
        EXPECT_EQ((*answer)->status, c.status);
        EXPECT_EQ((*answer)->body, c.body);
    }
}

// A disabled verdict from the status check ends the request with 403 before any broker exchange is
// sent.
TEST_F(AILink, RefusedAccessStopsTheRequestBeforeTheBroker) {
    ASSERT_EQ(linkWith(kToken).status, 200);
    auto answer = start("POST", "/api/ai/narration", pageHeaders(), R"({"input":"x"})");
    settings.answer("/api/ai/status", reply(200, R"({"configured":false,"access":"disabled"})"));
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->status, 403);
    EXPECT_EQ(json::string((*answer)->body, "aiAccess"), "disabled");
    EXPECT_EQ(settings.count("/api/ai/broker"), 0u);
}

// Transcripts are trimmed and zero-width characters are dropped. CR and LF each become a space, so
// "x\r\ny" gives "x  y". Text is cut to 500 characters. A missing or non-text "text" member gives
// 502.
TEST_F(AILink, TranscriptResults) {
    std::string long600(600, 'w');
    const struct {
        std::string result;
        int status;
        Json body;
    } cases[] = {
        {R"({"text":"\t a\u200bb \n"})", 200, {{"text", "a b"}}},
        {R"({"text":"\u0085\u2028 x\r\ny \ufeff"})", 200, {{"text", "x  y"}}},
        {Json{{"text", long600}}.dump(), 200, {{"text", std::string(500, 'w')}}},
        {R"({"text":""})", 200, {{"text", ""}}},
        {R"({"words":"x"})", 502, {{"error", "Tolvane AI returned no transcript. Try again."}}},
        {R"({"text":5})", 502, {{"error", "Tolvane AI returned no transcript. Try again."}}},
    };
    for (const auto& c : cases) {
        now += 10'000;
        linkActive();
        auto answer = start("POST", "/api/ai/voice-entry", pageHeaders(), R"({"audio":"AAAA"})");
        settings.answer("/api/ai/broker", reply(200, R"({"result":)" + c.result + "}"));
        EXPECT_EQ((*answer)->status, c.status) << c.result;
        EXPECT_EQ((*answer)->body, c.body) << c.result;
    }
}

// Valid base64 here is non-empty, a multiple of four long and in the standard alphabet only, with
// at most two '=' and only at the end. Whitespace, '-', '_' and a NUL byte are all refused.
TEST(AIChecks, ValidBase64) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"AAAA", true},
        {"AAA=", true},
        {"AA==", true},
        {"+/+/", true},
        {"////", true},
        {"", false},
        {"AAA", false},
        {"AAAAA", false},
        {"A===", false},
        {"====", false},
        {"AA=A", false},
        {"=AAA", false},
        {"AAA\n", false},
        {"AAAA\n", false},
        {"AA-_", false},
        {"AA A", false},
        {std::string("AA\0A", 4), false},
    };
    for (const auto& c : cases) EXPECT_EQ(FraymarkAILink::validBase64(c.text), c.valid) << c.text;
}

// DEL becomes a space and zero-width characters are removed, which gives "a   b". No-break and
// separator spaces are trimmed. 501 accented characters are cut to 500 (1500 bytes). The eight
// bytes after 499 letters count as one character, so they become the 500th and the "z" is dropped.
TEST(AIChecks, CleanTranscript) {
    std::string combining;
    for (int i = 0; i < 501; ++i) combining += "e\xCC\x81";
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\t\r\n a \x7F b\xE2\x80\x8B \xEF\xBB\xBF", "a   b"},
        {"\xC2\xA0 x \xE2\x80\xA9", "x"},
        {combining, combining.substr(0, 1500)},
        {std::string(499, 'a') + "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" + "z",
         std::string(499, 'a') + "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(FraymarkAILink::cleanTranscript(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tolvane
