// The AI link over real loopback sockets: the local server on an ephemeral port, the link's
// requests through the shared HTTP client to a fake Settings program.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/http_client.hpp"
#include "settings_link/ai_link.hpp"
#include "support/fake_sibling.hpp"
#include "support/running_server.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeSibling;

// A fixed token shared by every test. It is sent in the link request and is expected back as the
// Bearer value on relayed broker calls.
const std::string kToken = "tsa1." + std::string(20, 'Q') + "-_" + std::string(20, 'z');

// Always adds Content-Length, 0 for an empty body, and a fixed Host that matches the server's own.
std::string request(const std::string& method, const std::string& path,
                    const std::vector<std::string>& headers, const std::string& body = "") {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n";
    for (const auto& h : headers) r += h + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
}

// kSettings marks requests that speak the settings protocol, such as the link calls. kPage marks
// the page's own AI requests and adds Origin and Content-Type.
const std::vector<std::string> kSettings = {"X-Tolvane-Settings-Protocol: 1",
                                            "X-Tolvane-Settings-Installation: test"};
const std::vector<std::string> kPage = {"X-Tolvane-Fraymark: 1", "Origin: http://127.0.0.1:8766",
                                        "Content-Type: application/json"};

// body is a null Json when the reply body does not parse.
struct Answered {
    int status = 0;
    Json body;
};

class AILinkEndToEnd : public ::testing::Test {
  protected:
    FakeSibling settings;
    std::shared_ptr<HttpClient> client = HttpClient::create();
    std::shared_ptr<FraymarkAILink> link;
    std::unique_ptr<testing::RunningServer> server;
    // The link's clock, so that a test can step past the announcement throttle.
    std::atomic<std::int64_t> now{wallMillis()};

    // The fake's routes are set before start, because start waits for the announcement the server
    // sends when ready.
    void SetUp() override {
        settings.answer("POST", "/api/connections/announce", {.status = 204});
        settings.answer("GET", "/api/ai/status", FakeAnswer::json(200, R"({"configured":true})"));
        ASSERT_TRUE(settings.listening());
        start(settings.origin());
    }

    // The old server is destroyed before the link is replaced. The announcement count is taken
    // first, so the wait expects exactly one more. It waits only when the origin is the fake,
    // since a closed port can receive nothing.
    void start(const std::string& origin) {
        server.reset();
        std::size_t announced = settings.count("POST", "/api/connections/announce");
        // The link reads now through this lambda, so a test can move its clock forward.
        link = FraymarkAILink::create(origin, client->transport(), [this] { return now.load(); });
        ServerComponents components;
        components.ai = link;
        components.announce = [link = link] { link->announce(); };
        server = std::make_unique<testing::RunningServer>(components);
        ASSERT_EQ(server->readyCount, 1);
        if (origin == settings.origin()) {
            ASSERT_TRUE(settings.waitForCount("POST", "/api/connections/announce", announced + 1));
        }
    }

    Answered send(const std::string& method, const std::string& path,
                  const std::vector<std::string>& headers, const std::string& body = "") {
        testing::Reply reply = server->get(request(method, path, headers, body));
        Answered a;
        // Reads the three status digits at offsets 9–11 of "HTTP/1.1 200 OK".
        a.status = std::atoi(reply.statusLine.substr(9, 3).c_str());
        a.body = json::parse(reply.body).value_or(Json());
        return a;
    }

    void linkToken() {
        Answered a = send("POST", "/api/settings/ai/link", kSettings,
                          Json{{"appId", "fraymark"}, {"token", kToken}}.dump());
        ASSERT_EQ(a.status, 200);
    }
};

// The expected header set is exact after sorting both sides. content-length 20 is the byte length
// of the body checked below.
TEST_F(AILinkEndToEnd, AnnouncesWhenReadyWithExactlyItsHeaders) {
    ASSERT_TRUE(settings.waitForCount("POST", "/api/connections/announce", 1));
    auto seen = settings.requests("POST", "/api/connections/announce");
    ASSERT_EQ(seen.size(), 1u);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"host", "127.0.0.1:" + std::to_string(settings.port())},
        {"content-type", "application/json"},
        {"x-tolvane-ai-protocol", "1"},
        {"x-tolvane-ai-app", "fraymark"},
        {"content-length", "20"}};
    auto headers = seen[0].headers;
    std::sort(headers.begin(), headers.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(headers, expected);
    EXPECT_EQ(seen[0].body, R"({"appId":"fraymark"})");
}

TEST_F(AILinkEndToEnd, LinkQueryAccessAndTheThreeRelays) {
    Answered before = send("GET", "/api/settings/ai/link", kSettings);
    EXPECT_EQ(before.body, Json({{"appId", "fraymark"}, {"linked", false}}));
    linkToken();
    Answered after = send("GET", "/api/settings/ai/link", kSettings);
    EXPECT_EQ(after.body["fingerprint"], FraymarkAILink::fingerprint(kToken));

    // Many callers while the status check is held share the one request.
    settings.answerOnce("GET", "/api/ai/status",
                        {.status = 200, .body = R"({"configured":true})", .hold = true});
    std::vector<std::future<Answered>> callers;
    // Twelve callers ask for access while the fake holds the single status request.
    for (int i = 0; i < 12; ++i) {
        callers.push_back(std::async(std::launch::async, [this] {
            return send("GET", "/api/ai/access", {"X-Tolvane-Fraymark: 1"});
        }));
    }
    // Releasing only after the status request is held makes all twelve callers either share it or
    // read the cached result.
    ASSERT_TRUE(settings.waitForHeld(1));
    // Callers that come after the answer are served from the cache: one request either way.
    settings.release();
    for (auto& c : callers) {
        Answered a = c.get();
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, FraymarkAIAccess::active.json());
    }
    // One status request served all twelve callers.
    EXPECT_EQ(settings.count("GET", "/api/ai/status"), 1u);

    // The broker fake echoes the requested feature. For voice-entry it returns text with a leading
    // space and a newline, and the case expects "said".
    settings.respond("POST", "/api/ai/broker", [](const testing::RecordedRequest& r) {
        Json body = json::parse(r.body).value_or(Json());
        std::string feature = body.value("feature", "");
        if (feature == "voice-entry")
            return FakeAnswer::json(200, R"({"result":{"text":" said\n"}})");
        return FakeAnswer::json(200, R"({"result":{"feature":")" + feature + R"("}})");
    });
    // Each row gives the page's request body, the reply the page should get, and the body the link
    // should relay. The relayed body is built by the link's own builder functions.
    const struct {
        const char* path;
        std::string body;
        Json expected;
        Json sent;
    } cases[] = {
        {"/api/ai/tactics",
         R"({"input":"{\"acting\":\"a/b\"}"})",
         {{"result", {{"feature", "tactics"}}}},
         FraymarkAILink::brokerBody(R"({"acting":"a/b"})")},
        {"/api/ai/narration",
         R"({"input":"hit"})",
         {{"result", {{"feature", "narration"}}}},
         FraymarkAILink::narrationBrokerBody("hit")},
        {"/api/ai/voice-entry",
         R"({"audio":"QUJD/+=="})",
         {{"text", "said"}},
         FraymarkAILink::transcriptionBrokerBody("QUJD/+==")},
    };
    for (const auto& c : cases) {
        Answered a = send("POST", c.path, kPage, c.body);
        EXPECT_EQ(a.status, 200) << c.path;
        EXPECT_EQ(a.body, c.expected) << c.path;
        auto relayed = settings.requests("POST", "/api/ai/broker").back();
        EXPECT_EQ(relayed.header("authorization"), "Bearer " + kToken);
        EXPECT_EQ(relayed.header("x-tolvane-ai-protocol"), "1");
        EXPECT_EQ(relayed.header("x-tolvane-ai-app"), "fraymark");
        EXPECT_EQ(relayed.header("content-type"), "application/json");
        EXPECT_FALSE(relayed.hasHeader("expect"));
        EXPECT_FALSE(relayed.hasHeader("cookie"));
        // The inputs contain "/" characters ("a/b" and the audio text), and the relayed JSON must
        // not escape them.
        EXPECT_EQ(relayed.body.find("\\/"), std::string::npos);
        EXPECT_EQ(json::parse(relayed.body), c.sent) << c.path;
    }
    // The status check carried no token.
    for (const auto& r : settings.requests("GET", "/api/ai/status")) {
        EXPECT_FALSE(r.hasHeader("authorization"));
        EXPECT_EQ(r.header("accept"), "application/json");
    }
}

// "disabled" unlinks, reports aiAccess "disabled" and announces nothing. A plain 403 unlinks and
// announces once. A redirect is not followed, gives 502 and keeps the link, and the other fake
// receives no request. A chunked 200 is reassembled.
TEST_F(AILinkEndToEnd, BrokerRefusals) {
    FakeSibling elsewhere;
    const struct {
        const char* name;
        FakeAnswer broker;
        int status;
        std::string aiAccess;  // of the locked answer, if any
        bool linkedAfter;
        std::size_t announcements;
    } cases[] = {
        {"disabled", FakeAnswer::json(403, R"({"code":"ai-disabled"})"), 403, "disabled", false, 0},
        {"refused", FakeAnswer::json(403, R"({"error":"no"})"), 403, "", false, 1},
        {"redirect", FakeAnswer::redirect(elsewhere.origin() + "/steal"), 502, "", true, 0},
        {"chunked",
         {.status = 200, .body = R"({"result":{"ok":1}})", .chunked = true, .chunkBytes = 3},
         200,
         "",
         true,
         0},
    };
    for (const auto& c : cases) {
        // Links again at the start of each case, because some earlier cases unlink.
        linkToken();
        now += 60'000;  // past the throttle of the announcement at ready
        std::size_t announced = settings.count("POST", "/api/connections/announce");
        settings.answerOnce("POST", "/api/ai/broker", c.broker);
        Answered a = send("POST", "/api/ai/tactics", kPage, R"({"input":"x"})");
        EXPECT_EQ(a.status, c.status) << c.name;
        if (!c.aiAccess.empty()) {
            EXPECT_EQ(a.body["aiAccess"], c.aiAccess) << c.name;
        }
        EXPECT_EQ(link->linked(), c.linkedAfter) << c.name;
        // Waits only when an announcement is expected. The exact count check below then rules out
        // any extra announcement.
        if (c.announcements) {
            EXPECT_TRUE(settings.waitForCount("POST", "/api/connections/announce",
                                              announced + c.announcements))
                << c.name;
        }
        EXPECT_EQ(settings.count("POST", "/api/connections/announce") - announced, c.announcements)
            << c.name;
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

// The origin is a port with nothing listening. Access reports "settings-unavailable", and a relay
// is refused with 503 "ai-locked".
TEST_F(AILinkEndToEnd, SettingsDown) {
    start("http://127.0.0.1:" + std::to_string(FakeSibling::closedPort()));
    linkToken();
    Answered access = send("GET", "/api/ai/access", {"X-Tolvane-Fraymark: 1"});
    EXPECT_EQ(access.body["state"], "settings-unavailable");
    Answered tactics = send("POST", "/api/ai/tactics", kPage, R"({"input":"x"})");
    EXPECT_EQ(tactics.status, 503);
    EXPECT_EQ(tactics.body["aiAccess"], "settings-unavailable");
    EXPECT_EQ(tactics.body["code"], "ai-locked");
}

// The status check over the real client: its size bound and its two-second time-out.
TEST(AILinkStatusOverHttp, BodyBoundAndTimeOut) {
    FakeSibling settings;
    auto client = HttpClient::create();
    // Builds a body of exactly size bytes. The prefix is 26 bytes and the closing quote and brace
    // are 2, so padded(64000) holds 63972 'p's.
    auto padded = [](std::size_t size) {
        std::string body = R"({"configured":true,"pad":")";
        body += std::string(size - body.size() - 2, 'p');
        return body + "\"}";
    };
    // 64000 bytes is accepted. 64001 is refused whether or not it is chunked. A redirect is not
    // followed, and the final count of /api/ai/other checks this. A hang-up or a held answer past
    // the time-out gives settings-unavailable.
    const struct {
        const char* name;
        FakeAnswer status;
        FraymarkAIAccess expected;
    } cases[] = {
        {"64000 bytes", FakeAnswer::json(200, padded(64000)), FraymarkAIAccess::active},
        {"64001 bytes", FakeAnswer::json(200, padded(64001)),
         FraymarkAIAccess::settingsUnavailable},
        {"chunked 64001 bytes",
         {.status = 200, .body = padded(64001), .chunked = true, .chunkBytes = 4096},
         FraymarkAIAccess::settingsUnavailable},
        {"redirect", FakeAnswer::redirect(settings.origin() + "/api/ai/other"),
         FraymarkAIAccess::settingsUnavailable},
        {"hung up", {.closeUnanswered = true}, FraymarkAIAccess::settingsUnavailable},
        // Held past the two-second time-out.
        {"no answer", {.hold = true}, FraymarkAIAccess::settingsUnavailable},
    };
    settings.answer("GET", "/api/ai/other", FakeAnswer::json(200, R"({"configured":true})"));
    for (const auto& c : cases) {
        settings.answerOnce("GET", "/api/ai/status", c.status);
        // A new link for each case, so no earlier status result is reused.
        auto link = FraymarkAILink::create(settings.origin(), client->transport());
        Request linkRequest{"POST",
                            "/api/settings/ai/link",
                            {{"host", "127.0.0.1:8766"},
                             {"x-tolvane-settings-protocol", "1"},
                             {"x-tolvane-settings-installation", "x"}},
                            {},
                            Json{{"appId", "fraymark"}, {"token", kToken}}.dump(),
                            true};
        // Links the token by calling the link directly, without going through the server.
        link->handle(linkRequest, [](Answer a) { ASSERT_EQ(a.status, 200); });
        std::promise<FraymarkAIAccess> seen;
        // get() blocks until the link reports access, which for the held case is only after its
        // time-out.
        link->access([&seen](FraymarkAIAccess a) { seen.set_value(a); });
        EXPECT_EQ(seen.get_future().get(), c.expected) << c.name;
    }
    // Lets go of the answer still held from the last case.
    settings.release();
    EXPECT_EQ(settings.count("GET", "/api/ai/other"), 0u);
}

}  // namespace
}  // namespace tolvane
