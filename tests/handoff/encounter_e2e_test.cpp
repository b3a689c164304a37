// The encounter handoff on a real server over loopback sockets, as the campaign-history
// program and the game master's page reach it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "handoff/encounter_fixture.hpp"
#include "handoff/encounter_handoff.hpp"
#include "handoff/encounter_rules.hpp"
#include "handoff/party_handoff.hpp"
#include "support/running_server.hpp"

namespace tolvane {
namespace {

using namespace testing;

// The collection path that every encounter route below extends with an operation or a results
// suffix.
const std::string kList = "/api/adventure/encounters";

// Log lines from the server's thread.
struct Lines {
    // Guards lines because the handoff's log callback runs on the server's thread while the test
    // reads from its own.
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    }
    // Returns a copy taken under the lock, so callers never iterate the vector while the server
    // appends to it.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// A server whose encounter handoff keeps its file in `folder`.
// Both handoffs on one server, the encounter store's file in `folder`.
struct EncounterServer {
    // Shared with the server components, so the test can reach the handoff's inbox and commands
    // directly.
    std::shared_ptr<EncounterHandoff> handoff;
    std::unique_ptr<RunningServer> running;
    // Atomic because writeFile runs on the server's thread while the test reads the count from its
    // own.
    std::atomic<int> writes{0};

    EncounterServer(const TempFolder& folder, Lines& lines) {
        EncounterHandoff::Options options;
        options.folder = folder.path();
        // A fixed clock makes the recordedAt stamp in result answers predictable.
        options.now = [] { return std::int64_t{1773511509000}; };
        // Captures lines by reference, so the Lines object must outlive this server.
        options.log = [&lines](std::string_view line) { lines.add(line); };
        // Counts each attempt and then performs the real atomic write, so the file on disk is what
        // a normal save would leave.
        options.writeFile = [this](const std::filesystem::path& file, std::string_view bytes) {
            ++writes;
            return files::atomicWrite(file, bytes);
        };
        handoff = std::make_shared<EncounterHandoff>(std::move(options));
        ServerComponents components;
        components.encounterHandoff = handoff;
        components.party = std::make_shared<FraymarkPartyHandoff>();
        running = std::make_unique<RunningServer>(std::move(components));
    }

    Reply send(const std::string& method, const std::string& path, const std::string& headers = {},
               const std::string& body = {}) {
        // kOwnHost supplies the Host line, and each entry in headers must end in CRLF.
        std::string request = method + " " + path + " HTTP/1.1\r\n" + kOwnHost + headers;
        // A POST always carries Content-Length, 0 when the body is empty, so the server does not
        // wait for a body; a GET with no body carries none.
        if (!body.empty() || method == "POST")
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        // The blank CRLF line ends the header block before the body.
        return running->get(request + "\r\n" + body);
    }
    // Posts as the campaign-history program, marked by its client header, to the list path or to
    // another path such as the party one.
    Reply ostrel(const std::string& body, const std::string& path = kList) {
        return send("POST", path, "X-Ostrel-Client: ostrel\r\nContent-Type: application/json\r\n",
                    body);
    }
    // Posts as the game master's page, with its own origin and marker header.
    Reply page(const std::string& path, const std::string& body) {
        return send("POST", path,
                    "Origin: http://127.0.0.1:8766\r\nX-Tolvane-Fraymark: 1\r\n"
                    "Content-Type: application/json\r\n",
                    body);
    }
};

// A parse failure is recorded as a test failure but yields an empty Json, so the test can keep
// going.
Json bodyOf(const Reply& reply) {
    auto value = json::parse(reply.body);
    EXPECT_TRUE(value) << reply.body;
    return value ? *value : Json();
}

TEST(EncounterEndToEnd, OstrelHandsOverAnEncounterAndReplaysIt) {
    TempFolder folder;
    Lines lines;
    EncounterServer server(folder, lines);
    Json body = withPortraits(encounterRequest());
    // The snapshot mixes kept, malformed and unknown fields to show what the handoff strips before
    // storing it.
    body["combatants"][0]["statSnapshot"] = {
        {"format", "tolvane-stat-snapshot-v1"},
        {"size", "\xC2\xA0Small\n"},
        {"speed", "30 ft.\tfly"},
        {"abilities", {{"str", true}, {"dex", 14.0}, {"con", "12"}}},
        {"features", Json::array({{{"section", "action"}, {"name", "Scimitar"}, {"secret", 1}},
                                  {{"section", "Action"}, {"name", "x"}}})},
        {"extra", "dropped"}};

    auto created = server.ostrel(json::write(body));
    EXPECT_EQ(created.statusLine, "HTTP/1.1 202 Accepted");
    EXPECT_EQ(created.header("Content-Type"), "application/json; charset=utf-8");
    // The staged answer is checked byte for byte, key order included; later answers are compared
    // as parsed Json.
    EXPECT_EQ(created.body, R"({"operationId":")" + kOperation + R"(","status":"pending"})");
    // campaignIdPresent=no reflects the fixture's null campaignId.
    EXPECT_EQ(lines.all(), std::vector<std::string>{"[Fraymark Ostrel] staged operation=" +
                                                    kOperation + " campaignIdPresent=no"});

    // Posting the same body again is a replay: 200 instead of 202, with the same pending status.
    auto replay = server.ostrel(json::write(body));
    EXPECT_EQ(replay.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(replay), (Json{{"operationId", kOperation}, {"status", "pending"}}));

    auto list = bodyOf(server.send("GET", kList));
    ASSERT_EQ(list["commands"].size(), 1u);
    // The stored size loses its escaped leading bytes and trailing newline. Only the numeric dex
    // is kept, 14.0 becoming 14, and the first feature loses its secret key. speed, the second
    // feature and extra are dropped.
    EXPECT_EQ(list["commands"][0]["request"]["combatants"][0]["statSnapshot"],
              (Json{{"format", "tolvane-stat-snapshot-v1"},
                    {"size", "Small"},
                    {"abilities", {{"dex", 14}}},
                    {"features", Json::array({{{"section", "action"}, {"name", "Scimitar"}}})}}));
    // Portraits never appear in the listed command; they are held apart in the inbox.
    EXPECT_FALSE(list["commands"][0].contains("portraits"));
    std::size_t pictures = 0;
    // The inbox is read inside the server's queue, so the read does not race the server's thread.
    server.running->server->queue().sync(
        [&] { pictures = server.handoff->portraitInbox().get(kOperation)->size(); });
    EXPECT_EQ(pictures, 2u);

    // Off the loopback listener's own host names the router answers first.
    auto foreign = server.running->get("GET " + kList + " HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    EXPECT_EQ(foreign.statusLine, "HTTP/1.1 404 Not Found");
}

TEST(EncounterEndToEnd, ResultsAreRecordedAndReadBackAcrossARestart) {
    TempFolder folder;
    Lines lines;
    Json requestBody = encounterRequest();
    // An already applied command is written straight to the file, so the server starts with it and
    // results can be recorded without an accept.
    EncounterCommand applied{*EncounterRules::request(requestBody),
                             "applied",
                             {{kGoblin1, uuidNumber(1, 'a')}, {kGoblin2, uuidNumber(2, 'a')}},
                             {},
                             {}};
    // ostrel-encounters.json is the file the handoff reads from its folder, as the unreadable-file
    // test also shows.
    ASSERT_TRUE(files::atomicWrite(folder / "ostrel-encounters.json", *encodeReceipts({applied})));

    std::string list, results;
    {
        // This server lives only inside the block, so it is gone before the restarted one reads
        // the same folder.
        EncounterServer server(folder, lines);
        const Json reversed = {
            {"outcomes", Json::array({{{"instanceId", kGoblin2}, {"outcome", "fled"}},
                                      {{"instanceId", kGoblin1}, {"outcome", "defeated"}}})}};
        // Outcomes are sent in reverse combatant order.
        auto answer = server.page(kList + "/" + kOperation + "/results", json::write(reversed));
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
        // The recorded result comes back in combatant order, goblin 1 first, with the fixed
        // clock's recordedAt.
        EXPECT_EQ(answer.body, R"({"operationId":")" + kOperation +
                                   R"(","result":{"outcomes":[{"instanceId":")" + kGoblin1 +
                                   R"(","outcome":"defeated"},{"instanceId":")" + kGoblin2 +
                                   R"(","outcome":"fled"}],"recordedAt":"2026-03-14T18:05:09Z"}})");

        // Results can be looked up by the source occurrence; that view leaves the stat snapshot
        // out, while the full list keeps it.
        auto byOccurrence = server.send("GET", kList + "/results/" + kOccurrence);
        EXPECT_EQ(byOccurrence.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(byOccurrence.body.find("statSnapshot"), std::string::npos);
        EXPECT_EQ(bodyOf(byOccurrence)["results"].size(), 1u);
        list = server.send("GET", kList).body;
        results = byOccurrence.body;
        EXPECT_NE(list.find("statSnapshot"), std::string::npos);
    }
    EncounterServer restarted(folder, lines);
    // After the restart both views match byte for byte, so the applied command and its result were
    // saved to the file.
    EXPECT_EQ(restarted.send("GET", kList).body, list);
    EXPECT_EQ(restarted.send("GET", kList + "/results/" + kOccurrence).body, results);
}

TEST(EncounterEndToEnd, AnUnreadableFileAnswers503EverywhereAndKeepsItsBytes) {
    TempFolder folder;
    Lines lines;
    // A lone brace is not valid JSON, so the handoff cannot read its receipts.
    folder.write("ostrel-encounters.json", "{");
    EncounterServer server(folder, lines);
    const std::string text =
        R"({"error":"Fraymark encounter receipts could not be read. Preserve )"
        R"(ostrel-encounters.json and restore valid app data before retrying."})";
    // Covers every encounter route: list, results by occurrence, staging, recording results and
    // accept.
    const Reply replies[] = {
        server.send("GET", kList),
        server.send("GET", kList + "/results/" + kOccurrence),
        server.ostrel(json::write(encounterRequest())),
        server.page(kList + "/" + kOperation + "/results", "{}"),
        server.page(kList + "/" + kOperation + "/accept", ""),
    };
    for (const auto& reply : replies) {
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 503 Service Unavailable");
        EXPECT_EQ(reply.body, text);
    }
    // The unreadable file keeps its exact bytes; no route overwrote it.
    EXPECT_EQ(files::readRegularFile(folder / "ostrel-encounters.json", 100).bytes, "{");
}

TEST(EncounterEndToEnd, ThePageTakesTheEncounterOverAndADuplicateBorrowsIt) {
    TempFolder folder;
    Lines lines;
    EncounterServer server(folder, lines);
    ASSERT_EQ(server.ostrel(json::write(withPortraits(encounterRequest()))).statusLine,
              "HTTP/1.1 202 Accepted");
    const std::string accept = kList + "/" + kOperation + "/accept";
    // The page sends an empty body; accept does not need one.
    auto accepted = server.page(accept, "");
    ASSERT_EQ(accepted.statusLine, "HTTP/1.1 200 OK");
    const Json first = bodyOf(accepted);
    EXPECT_EQ(first["status"], "accepted");
    ASSERT_EQ(first["mapping"].size(), 2u);
    // Each tracker identifier must be a valid lower-case UUID.
    for (const auto& [instanceId, trackerId] : first["mapping"].items()) {
        EXPECT_TRUE(uuid::valid(trackerId.get<std::string>()));
        EXPECT_EQ(trackerId.get<std::string>(), text::asciiLower(trackerId.get<std::string>()));
    }
    EXPECT_NE(first["mapping"][kGoblin1], first["mapping"][kGoblin2]);
    ASSERT_EQ(first["initiativeRolls"].size(), 2u);
    // Goblin 1's roll comes first and carries its modifier of 2.
    EXPECT_EQ(first["initiativeRolls"][0]["modifier"], 2);
    EXPECT_EQ(first["portraits"].size(), 2u);

    // Again: the same answer, and the file is not written.
    const int writes = server.writes.load();
    // A second accept, this time with an {} body, replays the stored answer without writing.
    auto again = server.page(accept, "{}");
    EXPECT_EQ(again.body, accepted.body);
    EXPECT_EQ(server.writes.load(), writes);

    // The same encounter under a new operation, its combatants reversed: it borrows the
    // tracker identifiers, with the rolls in its own order.
    Json copy = encounterRequest();
    copy["operationId"] = uuidNumber(42);
    std::swap(copy["combatants"][0], copy["combatants"][1]);
    ASSERT_EQ(server.ostrel(json::write(copy)).statusLine, "HTTP/1.1 202 Accepted");
    const Json borrowed = bodyOf(server.page(kList + "/" + uuidNumber(42) + "/accept", ""));
    EXPECT_EQ(borrowed["mapping"], first["mapping"]);
    // The rolls are the first answer's, swapped to follow this request's combatant order.
    EXPECT_EQ(borrowed["initiativeRolls"][0], first["initiativeRolls"][1]);
    EXPECT_EQ(borrowed["initiativeRolls"][1], first["initiativeRolls"][0]);
    EXPECT_EQ(lines.all().back(), "[Fraymark Ostrel] recovered duplicate operation=" +
                                      uuidNumber(42) + " canonical=" + kOperation);

    auto applied = server.page(kList + "/" + kOperation + "/applied", "");
    EXPECT_EQ(applied.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(applied), (Json{{"operationId", kOperation}, {"status", "applied"}}));
    // After applied, the accept answer drops the portraits but keeps the mapping.
    const Json after = bodyOf(server.page(accept, ""));
    EXPECT_FALSE(after.contains("portraits"));
    EXPECT_EQ(after["mapping"], first["mapping"]);
    const Json outcomes = {
        {"outcomes", Json::array({{{"instanceId", kGoblin1}, {"outcome", "captured"}},
                                  {{"instanceId", kGoblin2}, {"outcome", "fled"}}})}};
    auto recorded = server.page(kList + "/" + kOperation + "/results", json::write(outcomes));
    EXPECT_EQ(recorded.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(recorded)["result"]["recordedAt"], "2026-03-14T18:05:09Z");
    // A page of another origin is refused.
    auto foreign = server.send(
        "POST", accept, "Origin: http://127.0.0.1:8767\r\nContent-Type: application/json\r\n");
    // Port 8767 differs from the page's 8766, so the POST is refused; send still adds
    // Content-Length 0.
    EXPECT_EQ(foreign.statusLine, "HTTP/1.1 403 Forbidden");
}

TEST(EncounterEndToEnd, PartyRoundTrip) {
    TempFolder folder;
    Lines lines;
    EncounterServer server(folder, lines);
    const std::string party = "/api/adventure/party";
    const Json body = {
        {"operationId", kOperation},
        {"characters",
         Json::array({{{"dravellCharacterId", "mira-1"}, {"name", "Mira"}, {"portrait", kPicture}},
                      {{"dravellCharacterId", "tob-2"}, {"name", "Tob"}}})}};
    auto created = server.ostrel(json::write(body), party);
    EXPECT_EQ(created.statusLine, "HTTP/1.1 202 Accepted");
    // The page reads the pending party requests with its origin, and the portraits are included.
    auto list = server.send("GET", party, "Origin: http://127.0.0.1:8766\r\n");
    EXPECT_EQ(list.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(list)["requests"][0]["characters"][0]["portrait"], kPicture);
    // Results are sent in an order unlike that of the request's characters.
    const Json results = {
        {"results", Json::array({{{"dravellCharacterId", "tob-2"}, {"outcome", "already"}},
                                 {{"dravellCharacterId", "mira-1"}, {"outcome", "added"}}})}};
    auto done = server.page(party + "/" + kOperation + "/done", json::write(results));
    EXPECT_EQ(done.statusLine, "HTTP/1.1 200 OK");
    auto view = server.send("GET", party + "/" + kOperation, "X-Ostrel-Client: ostrel\r\n");
    EXPECT_EQ(view.statusLine, "HTTP/1.1 200 OK");
    const Json shown = bodyOf(view);
    EXPECT_EQ(shown["status"], "done");
    // The view lists mira-1 first, following the request's character order, and shows no portrait
    // field at all.
    EXPECT_EQ(shown["results"][0], (Json{{"dravellCharacterId", "mira-1"}, {"outcome", "added"}}));
    EXPECT_EQ(view.body.find("portrait"), std::string::npos);
    // Posting the original body again returns the done view instead of staging anew.
    auto replay = server.ostrel(json::write(body), party);
    EXPECT_EQ(replay.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(replay.body, view.body);
    // An operation the party handoff never held.
    auto missing = server.send("GET", party + "/" + uuidNumber(3), "X-Ostrel-Client: ostrel\r\n");
    EXPECT_EQ(missing.statusLine, "HTTP/1.1 404 Not Found");
}

}  // namespace
}  // namespace tolvane
