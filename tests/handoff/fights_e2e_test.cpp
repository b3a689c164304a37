// Fights sent from the page through a real server and the real loopback client to a fake
// Ostrel, with every way Ostrel can fail.
#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "core/files.hpp"
#include "core/text.hpp"
#include "handoff/encounter_fixture.hpp"
#include "handoff/encounter_handoff.hpp"
#include "handoff/encounter_rules.hpp"
#include "handoff/sibling_links.hpp"
#include "support/fake_sibling.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::CountingClient;
using testing::FakeAnswer;
using testing::FakeSibling;
using testing::pageBytes;

// Route on Ostrel that the fake answers. The page posts to /api/ostrel/fights on this server, and
// the handoff forwards to this other path, so the checks on `request.target` show that the route
// is rewritten.
const std::string kFightPath = "/api/fraymark/fights";

// Numbers the writer keeps exactly, and a "/" that it escapes.
const std::string kSummary =
    R"({"format":"tolvane-fraymark-combat-summary","version":1,)"
    R"("encounterId":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","startedAt":null,)"
    R"("endedAt":"2024-05-01T19:40:00Z","complete":true,"rounds":3,)"
    R"("combatants":[{"id":"r-1","hp":0.1},{"id":"r-2","xp":9007199254740993}],)"
    R"("totals":{"damage":-5},"events":[],"truncated":false,"omittedEvents":0,)"
    R"("gmNotes":{"text":"wolves/goblins"}})";
// The page's body is only the summary under "summary". Ostrel is expected to receive that same
// summary with a "link" key added beside it, or with no link at all when none was found.
const std::string kBody = R"({"summary":)" + kSummary + "}";

// Raw HTTP bytes of one page POST, built by pageBytes. Each exchange sends a fresh copy, so every
// row of a table sends the same summary.
std::string fight() {
    return pageBytes("POST", "/api/ostrel/fights", kBody);
}

// Prints the row name, the status line, the first 120 bytes of the body and the elapsed
// milliseconds. It asserts nothing; it only leaves a trace of each exchange in the test output.
void report(const char* row, const testing::TimedReply& timed) {
    std::cout << "[ fight ] " << row << ": " << timed.reply.statusLine << " "
              << timed.reply.body.substr(0, 120) << " in " << timed.elapsed.count() << " ms\n";
}

TEST(FightsEndToEnd, OstrelGetsOnePostWithTheThreeHeaders) {
    FakeSibling ostrel;
    ostrel.answer("POST", kFightPath,
                  FakeAnswer::json(200, R"({"status":"received","linked":true})"));
    CountingClient client;
    // Gets the combatant ids from the summary and always returns a link that echoes them as
    // operationIds. That is why the expected link below lists "r-1" and "r-2" in summary order.
    auto linkFor = [](const std::vector<std::string>& ids) {
        return std::optional<Json>(Json{{"campaignId", nullptr},
                                        {"adventureId", "adv"},
                                        {"occurrenceId", "occ"},
                                        {"operationIds", ids}});
    };
    // This server is built with a link callback, so the Ostrel answer "linked":true reaches the
    // page unchanged.
    testing::RunningServer server(linkedComponents(client, ostrel.origin(), {}, linkFor));

    auto timed = testing::timedExchange(server.port(), fight());
    report("received", timed);
    EXPECT_EQ(timed.reply.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(Json::parse(timed.reply.body), Json({{"status", "received"}, {"linked", true}}));

    auto requests = ostrel.requests();
    // Exactly one request means the handoff sent the fight once, with no retry and no extra
    // request first.
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, kFightPath);
    std::set<std::string> names;
    // Names are gathered into a set, so header order and repeats don't matter. The expected names
    // are lower case, so the fake's header names are compared in that form.
    for (const auto& [name, value] : request.headers) names.insert(name);
    // The three headers the handoff sets, and what HTTP itself needs: nothing else (no Origin,
    // Cookie, Expect or User-Agent).
    EXPECT_EQ(names, (std::set<std::string>{"host", "content-type", "accept", "x-fraymark-client",
                                            "content-length"}));
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("x-fraymark-client"), "fraymark");
    EXPECT_EQ(Json::parse(request.body), Json({{"summary", Json::parse(kSummary)},
                                               {"link",
                                                {{"campaignId", nullptr},
                                                 {"adventureId", "adv"},
                                                 {"occurrenceId", "occ"},
                                                 {"operationIds", {"r-1", "r-2"}}}}}));
    // 9007199254740993 is 2^53 + 1, which a double cannot hold. Parsed JSON equality above could
    // hide a rounding, so the raw body must still carry the exact digits.
    EXPECT_NE(request.body.find("9007199254740993"), std::string::npos);
    // A parser reads "\/" and "/" alike. Only a search of the raw bytes (wolves, backslash, slash,
    // goblins) shows that the writer kept the escape.
    EXPECT_NE(request.body.find("wolves\\/goblins"), std::string::npos);
}

// A fight whose combatants came from a handed-over encounter goes out linked to it: the link
// is read from the program's encounter store on the server's queue.
TEST(FightsEndToEnd, AFightIsLinkedToItsStoredEncounter) {
    // The receipts file is written before EncounterHandoff is built, so the store starts with one
    // applied encounter. That encounter maps the two fixture goblins to the runtime ids rt-a and
    // rt-b.
    testing::TempFolder folder;
    // `value()` on the fixture request makes the test depend on EncounterRules accepting
    // `encounterRequest()`. The map pairs each goblin with the id a fight's combatants will carry.
    EncounterCommand applied{EncounterRules::request(testing::encounterRequest()).value(),
                             "applied",
                             {{testing::kGoblin1, "rt-a"}, {testing::kGoblin2, "rt-b"}},
                             {},
                             {}};
    // ASSERT stops the test when encoding or the atomic write fails; otherwise the store would
    // start empty and the link check would fail for an unrelated reason.
    ASSERT_TRUE(files::atomicWrite(folder / std::string(EncounterHandoff::fileName),
                                   *encodeReceipts({applied})));
    EncounterHandoff::Options options;
    options.folder = folder.path();
    auto encounters = std::make_shared<EncounterHandoff>(std::move(options));

    FakeSibling ostrel;
    ostrel.answer("POST", kFightPath,
                  FakeAnswer::json(200, R"({"status":"updated","linked":true})"));
    CountingClient client;
    // The link callback reads the same shared store that the server is given next, so the link
    // comes from the receipts written above.
    auto components = linkedComponents(client, ostrel.origin(), {},
                                       FraymarkFightHandoff::encounterLink(encounters));
    components.encounterHandoff = encounters;
    testing::RunningServer server(std::move(components));

    Json summary = Json::parse(kSummary);
    // Two combatants match the encounter and "foreign" matches nothing. The expected link still
    // names the encounter's adventure, occurrence and single operation, so one unmatched combatant
    // does not block the link.
    summary["combatants"] = {{{"id", "rt-a"}}, {{"id", "rt-b"}}, {{"id", "foreign"}}};
    auto reply =
        server.get(pageBytes("POST", "/api/ostrel/fights", Json{{"summary", summary}}.dump()));
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(Json::parse(reply.body), Json({{"status", "updated"}, {"linked", true}}));
    auto requests = ostrel.requests("POST", kFightPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Json::parse(requests[0].body), Json({{"summary", summary},
                                                   {"link",
                                                    {{"campaignId", nullptr},
                                                     {"adventureId", testing::kAdventure},
                                                     {"occurrenceId", testing::kOccurrence},
                                                     {"operationIds", {testing::kOperation}}}}}));
}

// Each row starts its own Ostrel and server, sends one fight, and checks the status line and JSON
// body the page gets. It also checks that Ostrel saw exactly one POST, so no failure leads to a
// retry.
TEST(FightsEndToEnd, EveryWayOstrelCanAnswer) {
    // Only a redirect target. It must end with no requests, which shows that the handoff does not
    // follow a 307 to another origin.
    FakeSibling elsewhere;
    std::string nfd;
    // 1000 pairs of "e" plus the combining acute, 2000 code points. The expected error keeps 300
    // pairs (600 code points) still decomposed, so the cut counts combined characters, never
    // splits an accent from its letter, and does not normalize.
    for (int i = 0; i < 1000; ++i) nfd += "e\u0301";
    std::string nfd300;
    for (int i = 0; i < 300; ++i) nfd300 += "e\u0301";
    // Expected text when Ostrel answers 404, the case where this Ostrel has no fights route.
    const std::string update =
        "This Ostrel version cannot receive fights yet. Update Tolvane Ostrel, then send the "
        "fight again.";
    // Worked caps. {"status":"unchanged"} is 22 bytes, so 63978 spaces make exactly 64000 and the
    // reply still passes. A 5000000-byte 200 or an over-cap 409 gets a fixed message. 413 and 409
    // keep Ostrel's status and error. A 404, a 307 and an oversized 200 become 502.
    const struct {
        const char* name;
        FakeAnswer answer;
        std::string statusLine;
        Json body;
    } rows[] = {
        {"200 chunked",
         [] {
             // Ostrel's JSON lacks "linked". With no link callback the page gets "linked":false
             // added.
             auto a = FakeAnswer::json(200, R"({"status":"updated"})");
             a.chunked = true;
             // Four-byte chunks split the JSON across many chunks, so the client must put the
             // chunked body back together before parsing.
             a.chunkBytes = 4;
             return a;
         }(),
         "HTTP/1.1 200 OK", Json{{"status", "updated"}, {"linked", false}}},
        {"200 with 5 MB", FakeAnswer{.status = 200, .fillBytes = 5'000'000},
         "HTTP/1.1 502 Bad Gateway",
         Json{{"error", "Ostrel did not confirm the fight. Try again."}}},
        {"200 with exactly 64000 bytes",
         FakeAnswer::json(200, R"({"status":"unchanged"})" + std::string(64000 - 22, ' ')),
         "HTTP/1.1 200 OK", Json{{"status", "unchanged"}, {"linked", false}}},
        {"409 with 1000 decomposed characters", FakeAnswer::json(409, Json{{"error", nfd}}.dump()),
         "HTTP/1.1 409 Conflict", Json{{"error", nfd300}}},
        {"409 over the cap", FakeAnswer::json(409, R"({"error":"late"})" + std::string(64000, ' ')),
         "HTTP/1.1 409 Conflict", Json{{"error", "Ostrel did not accept the fight. Try again."}}},
        {"413", FakeAnswer::json(413, R"({"error":"too big"})"), "HTTP/1.1 413 Payload Too Large",
         Json{{"error", "too big"}}},
        {"404", FakeAnswer::json(404, R"({"error":"Not found."})"), "HTTP/1.1 502 Bad Gateway",
         Json{{"error", update}}},
        {"307 to another server", FakeAnswer::redirect(elsewhere.origin() + kFightPath, 307),
         "HTTP/1.1 502 Bad Gateway",
         Json{{"error", "Ostrel did not accept the fight. Try again."}}},
        {"closes without answering", FakeAnswer{.closeUnanswered = true},
         "HTTP/1.1 503 Service Unavailable",
         Json{{"error",
               "Ostrel is not open on this computer. Open Tolvane Ostrel, then send the fight "
               "again."},
              {"code", "ostrel-unavailable"}}},
    };
    // A fresh fake, client and server for each row, so no connection or answer carries over from
    // one row to the next.
    for (const auto& row : rows) {
        FakeSibling ostrel;
        ostrel.answer("POST", kFightPath, row.answer);
        CountingClient client;
        testing::RunningServer server(linkedComponents(client, ostrel.origin(), {}));
        auto timed = testing::timedExchange(server.port(), fight());
        report(row.name, timed);
        EXPECT_EQ(timed.reply.statusLine, row.statusLine) << row.name;
        // Lower-case json::parse returns an optional-like value. The ASSERT prints the raw body
        // when the server's reply is not JSON, instead of failing inside the comparison.
        auto body = json::parse(timed.reply.body);
        ASSERT_TRUE(body) << row.name << ": " << timed.reply.body;
        EXPECT_EQ(*body, row.body) << row.name;
        // Exactly one POST even for the 307, the close and the oversized rows.
        EXPECT_EQ(ostrel.count("POST", kFightPath), 1u) << row.name;
    }
    // Checked after all rows, so no row's redirect reached the other server.
    EXPECT_TRUE(elsewhere.requests().empty());
}

// An Ostrel that is closed is known at once; one that hangs or trickles costs the deadline and
// no more.
TEST(FightsEndToEnd, AbsentHangingAndTricklingOstrelGiveUnavailable) {
    const struct {
        const char* name;
        std::optional<FakeAnswer> answer;  // none: nothing listens
        bool costsTheDeadline;
    } rows[] = {
        {"not listening", std::nullopt, false},
        {"accepts, never answers", FakeAnswer{.hold = true}, true},
        {"200, then one byte a second",
         FakeAnswer{.status = 200, .fillBytes = 100, .dripBytes = 1, .dripEvery = 1s}, true},
    };
    for (const auto& row : rows) {
        FakeSibling ostrel;
        std::string origin = ostrel.origin();
        if (row.answer) {
            ostrel.answer("POST", kFightPath, *row.answer);
        } else {
            // The fake is stopped and the origin points at `FakeSibling::closedPort()`. This row
            // is not held to the deadline floor below.
            ostrel.stop();
            origin = "http://127.0.0.1:" + std::to_string(FakeSibling::closedPort());
        }
        CountingClient client;
        testing::RunningServer server(linkedComponents(client, origin, {}));
        auto timed = testing::timedExchange(server.port(), fight());
        report(row.name, timed);
        EXPECT_EQ(timed.reply.statusLine, "HTTP/1.1 503 Service Unavailable") << row.name;
        // All three rows share the code "ostrel-unavailable", so the page can't tell a closed
        // Ostrel from one that hangs or trickles.
        EXPECT_EQ(Json::parse(timed.reply.body)["code"], "ostrel-unavailable") << row.name;
        // The deadline is a floor that the client never undercuts.
        if (row.costsTheDeadline) {
            // The trickle row would need about 100 seconds for its 100 fill bytes at one a second.
            // It still ends in 503, so the deadline, not the stream of bytes, ends the exchange.
            EXPECT_GE(timed.elapsed, FraymarkFightHandoff::timeout) << row.name;
        }
        // Lets any held exchange finish before this row's fake goes out of scope.
        ostrel.release();
    }
}

// While a fight waits for Ostrel, the server answers everything else.
TEST(FightsEndToEnd, ServerKeepsAnsweringWhileAFightHangs) {
    FakeSibling ostrel;
    // The 200 is held, never sent. After release the page gets 502, as for a reply that confirmed
    // nothing.
    ostrel.answer("POST", kFightPath, FakeAnswer{.status = 200, .hold = true});
    CountingClient client;
    testing::TempFolder folder;
    EncounterHandoff::Options options;
    options.folder = folder.path();
    auto components = linkedComponents(client, ostrel.origin(), {});
    // An encounter store over an empty temp folder gives the server a second route. Its list
    // answers {"commands":[]} while the fight is still pending.
    components.encounterHandoff = std::make_shared<EncounterHandoff>(std::move(options));
    testing::RunningServer server(std::move(components));

    testing::Client page(server.port());
    ASSERT_TRUE(page.send(fight()));
    // Waits until Ostrel really holds the fight, so the list request below overlaps a pending
    // handoff rather than racing ahead of it.
    ASSERT_TRUE(ostrel.waitForHeld(1));
    auto other = testing::timedExchange(
        server.port(), "GET /api/adventure/encounters HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n\r\n");
    report("the encounter list while the fight hangs", other);
    EXPECT_EQ(other.reply.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(other.reply.body, R"({"commands":[]})");
    EXPECT_EQ(ostrel.held(), 1u);  // the fight is still waiting

    ostrel.release();
    // The 10-second bound keeps the test from hanging if the released fight is never answered.
    auto answer = testing::parseReply(page.readAll(10s).bytes);
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 502 Bad Gateway");
}

// The page goes away, or the whole server does, while Ostrel still has the fight: the late
// answer is dropped and nothing breaks.
TEST(FightsEndToEnd, LateAnswersAfterThePageOrTheServerHasGone) {
    FakeSibling ostrel;
    ostrel.answer("POST", kFightPath, FakeAnswer::json(200, R"({"status":"received"})"));
    // The once-only hold covers the first POST. Later fights fall back to the 200 "received"
    // answer above.
    ostrel.answerOnce("POST", kFightPath, FakeAnswer{.status = 200, .hold = true});
    CountingClient client;
    auto server =
        std::make_unique<testing::RunningServer>(linkedComponents(client, ostrel.origin(), {}));
    {
        testing::Client page(server->port());
        ASSERT_TRUE(page.send(fight()));
        ASSERT_TRUE(ostrel.waitForHeld(1));
    }  // the page closes its connection
    ostrel.release();
    // Waits until the client has ended one exchange, so the late answer was taken and dropped
    // before the next fight is sent.
    ASSERT_TRUE(client.waitEnded(1));
    // A new fight gets the normal answer, so the dropped reply left no stale state on the server
    // or the client.
    EXPECT_EQ(server->get(fight()).statusLine, "HTTP/1.1 200 OK");

    ostrel.answerOnce("POST", kFightPath, FakeAnswer{.status = 200, .hold = true});
    testing::Client page(server->port());
    ASSERT_TRUE(page.send(fight()));
    ASSERT_TRUE(ostrel.waitForHeld(1));
    // The server is destroyed while Ostrel still holds the second fight.
    server.reset();
    ostrel.release();
    // Three ended exchanges counted in all: the dropped one, the follow-up and the one still held
    // when the server went away.
    ASSERT_TRUE(client.waitEnded(3));
    // The page receives no bytes, so the late answer is never written to a connection whose server
    // is gone.
    EXPECT_TRUE(page.readAll(2s).bytes.empty());
}

}  // namespace
}  // namespace tolvane
