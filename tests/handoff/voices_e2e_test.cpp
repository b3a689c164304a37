// Read-aloud requests from the page through a real server and the real loopback client to two
// fake voice servers.
#include <gtest/gtest.h>

#include <iostream>

#include "handoff/sibling_links.hpp"
#include "support/fake_sibling.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::CountingClient;
using testing::FakeAnswer;
using testing::FakeSibling;
using testing::pageBytes;

// Paths on the fake voice servers; the page uses the /api/lyrrow paths of the real server.
const std::string kVoicesPath = "/api/ostrel/voices";
const std::string kReadPath = "/api/ostrel/read";
const std::string kStopPath = "/api/ostrel/stop";

// Prints the status line, up to 120 bytes of body, and the time each row took.
void report(const char* row, const testing::TimedReply& timed) {
    std::cout << "[ voice ] " << row << ": " << timed.reply.statusLine << " "
              << timed.reply.body.substr(0, 120) << " in " << timed.elapsed.count() << " ms\n";
}

// A ready voice-list answer naming one voice.
FakeAnswer readyWith(const std::string& name) {
    return FakeAnswer::json(
        200, Json{{"ready", true}, {"configured", true}, {"voices", {{{"name", name}}}}}.dump());
}

// An origin at FakeSibling::closedPort, used for Ostrel and for voice servers that must refuse
// connections.
std::string closedOrigin() {
    return "http://127.0.0.1:" + std::to_string(FakeSibling::closedPort());
}

// The text is padded, so the forwarded read can be checked for trimming.
const std::string kSpeak = R"({"text":"  Roll for initiative  ","voiceName":"Alloy"})";

TEST(VoicesEndToEnd, ThePreferredServerReadsAndStops) {
    FakeSibling preferred, second;
    preferred.answer("GET", kVoicesPath, readyWith("Alloy"));
    second.answer("GET", kVoicesPath, readyWith("Nova"));
    for (auto* server : {&preferred, &second}) {
        server->answer("POST", kReadPath, FakeAnswer::json(200, R"({"accepted":true})"));
        server->answer("POST", kStopPath, FakeAnswer::json(200, R"({"accepted":true})"));
    }
    CountingClient client;
    testing::RunningServer server(
        linkedComponents(client, closedOrigin(), {preferred.origin(), second.origin()}));

    auto voices = testing::timedExchange(server.port(), pageBytes("GET", "/api/lyrrow/voices"));
    report("voices", voices);
    EXPECT_EQ(voices.reply.statusLine, "HTTP/1.1 200 OK");
    // The page gets only the preferred server's list, each name copied into id, with busy and
    // playing set to false.
    EXPECT_EQ(Json::parse(voices.reply.body),
              Json({{"ready", true},
                    {"configured", true},
                    {"busy", false},
                    {"playing", false},
                    {"voices", {{{"id", "Alloy"}, {"name", "Alloy"}}}}}));

    auto speak =
        testing::timedExchange(server.port(), pageBytes("POST", "/api/lyrrow/speak", kSpeak));
    report("speak", speak);
    EXPECT_EQ(speak.reply.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(Json::parse(speak.reply.body), Json({{"accepted", true}}));
    auto reads = preferred.requests("POST", kReadPath);
    ASSERT_EQ(reads.size(), 1u);
    // The forwarded read adds a fixed title and carries the trimmed text.
    EXPECT_EQ(Json::parse(reads[0].body), Json({{"title", "Fraymark narration"},
                                                {"text", "Roll for initiative"},
                                                {"voiceName", "Alloy"}}));
    EXPECT_EQ(reads[0].header("content-type"), "application/json");
    EXPECT_EQ(reads[0].header("accept"), "application/json");
    // The page's Origin is not passed on, and no Expect header is sent.
    EXPECT_FALSE(reads[0].hasHeader("origin"));
    EXPECT_FALSE(reads[0].hasHeader("expect"));

    auto stop = testing::timedExchange(server.port(), pageBytes("POST", "/api/lyrrow/stop", "{}"));
    report("stop", stop);
    EXPECT_EQ(stop.reply.statusLine, "HTTP/1.1 200 OK");
    auto stops = preferred.requests("POST", kStopPath);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].body, "{}");
    // While the preferred server answers, the second is never asked to read or stop.
    EXPECT_TRUE(second.requests("POST", kReadPath).empty());
    EXPECT_TRUE(second.requests("POST", kStopPath).empty());
}

// The voice server's own status goes to the page, with a reason phrase only where the
// server's table has one.
TEST(VoicesEndToEnd, UpstreamStatusesReachThePage) {
    // A 402 keeps its code with the phrase Error, a 409 passes as Conflict, and a bare 500 becomes
    // 502 Bad Gateway.
    const struct {
        FakeAnswer read;
        std::string statusLine;
    } rows[] = {
        {FakeAnswer::json(402, R"({"error":"Out of credit."})"), "HTTP/1.1 402 Error"},
        {FakeAnswer::json(409, R"({"error":"busy"})"), "HTTP/1.1 409 Conflict"},
        {FakeAnswer{.status = 500}, "HTTP/1.1 502 Bad Gateway"},
    };
    for (const auto& row : rows) {
        // A fresh fake, client and server for each row, so no row sees another's state.
        FakeSibling lyrrow;
        lyrrow.answer("GET", kVoicesPath, readyWith("Alloy"));
        lyrrow.answer("POST", kReadPath, row.read);
        CountingClient client;
        testing::RunningServer server(linkedComponents(client, closedOrigin(), {lyrrow.origin()}));
        auto speak = server.get(pageBytes("POST", "/api/lyrrow/speak", kSpeak));
        EXPECT_EQ(speak.statusLine, row.statusLine);
    }
}

// Both voice servers are asked at once, so one that hangs costs one deadline, not two.
TEST(VoicesEndToEnd, AHangingPreferredServerCostsOneDeadline) {
    FakeSibling preferred, second;
    // hold keeps the preferred server from ever answering its voice list.
    preferred.answer("GET", kVoicesPath, FakeAnswer{.hold = true});
    second.answer("GET", kVoicesPath, readyWith("Nova"));
    second.answer("POST", kReadPath, FakeAnswer::json(200, R"({"accepted":true})"));
    CountingClient client;
    testing::RunningServer server(
        linkedComponents(client, closedOrigin(), {preferred.origin(), second.origin()}));

    for (const auto& [name, bytes] :
         {std::pair{"voices", pageBytes("GET", "/api/lyrrow/voices")},
          std::pair{"speak", pageBytes("POST", "/api/lyrrow/speak", kSpeak)}}) {
        auto timed = testing::timedExchange(server.port(), bytes);
        report(name, timed);
        EXPECT_EQ(timed.reply.statusLine, "HTTP/1.1 200 OK") << name;
        // Both requests wait out the preferred server's deadline once, not twice, because the two
        // servers are asked at the same time; speak then reads on the second.
        EXPECT_GE(timed.elapsed, FraymarkLyrrowRelay::timeout) << name;
        EXPECT_LT(timed.elapsed, 2 * FraymarkLyrrowRelay::timeout) << name;
        if (std::string(name) == "voices") {
            EXPECT_EQ(Json::parse(timed.reply.body)["voices"][0]["name"], "Nova");
        }
    }
    // Exactly one read reached the second server.
    EXPECT_EQ(second.count("POST", kReadPath), 1u);
    // The held exchange is let go before the fakes are destroyed.
    preferred.release();
}

TEST(VoicesEndToEnd, NoVoiceServer) {
    CountingClient client;
    // Ostrel and both voice servers refuse connections.
    testing::RunningServer server(
        linkedComponents(client, closedOrigin(), {closedOrigin(), closedOrigin()}));
    auto voices = testing::timedExchange(server.port(), pageBytes("GET", "/api/lyrrow/voices"));
    report("voices, nothing listening", voices);
    EXPECT_EQ(voices.reply.statusLine, "HTTP/1.1 200 OK");
    // With no server reached, the list says not ready with no voices and carries no configured,
    // busy or playing.
    EXPECT_EQ(Json::parse(voices.reply.body), Json({{"ready", false}, {"voices", Json::array()}}));
    auto speak =
        testing::timedExchange(server.port(), pageBytes("POST", "/api/lyrrow/speak", kSpeak));
    report("speak, nothing listening", speak);
    // A speak with no voice server reached is refused as 409 with code lyrrow-closed.
    EXPECT_EQ(speak.reply.statusLine, "HTTP/1.1 409 Conflict");
    EXPECT_EQ(Json::parse(speak.reply.body)["code"], "lyrrow-closed");
}

TEST(VoicesEndToEnd, AReadThatHangsGivesUnavailable) {
    FakeSibling lyrrow;
    lyrrow.answer("GET", kVoicesPath, readyWith("Alloy"));
    // The voice list answers, but the read is held.
    lyrrow.answer("POST", kReadPath, FakeAnswer{.hold = true});
    CountingClient client;
    testing::RunningServer server(
        linkedComponents(client, closedOrigin(), {lyrrow.origin(), closedOrigin()}));
    auto speak =
        testing::timedExchange(server.port(), pageBytes("POST", "/api/lyrrow/speak", kSpeak));
    report("speak, the read hangs", speak);
    // After at least one deadline, the hanging read gives 503 with the same code as a closed
    // server and a message asking to open Lyrrow.
    EXPECT_EQ(speak.reply.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(
        Json::parse(speak.reply.body),
        Json({{"error", "Open Tolvane Lyrrow to speak this line."}, {"code", "lyrrow-closed"}}));
    EXPECT_GE(speak.elapsed, FraymarkLyrrowRelay::timeout);
    lyrrow.release();
}

}  // namespace
}  // namespace tolvane
