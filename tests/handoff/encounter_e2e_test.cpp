// The encounter handoff on a real server over loopback sockets, as the campaign-history
// program and the game master's page reach it.
#include <gtest/gtest.h>

#include <mutex>

#include "core/files.hpp"
#include "handoff/encounter_fixture.hpp"
#include "handoff/encounter_handoff.hpp"
#include "handoff/encounter_rules.hpp"
#include "server/server_fixture.hpp"

namespace tolvane {
namespace {

using namespace testing;

const std::string kList = "/api/adventure/encounters";

// Log lines from the server's thread.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// A server whose encounter handoff keeps its file in `folder`.
struct EncounterServer {
    std::shared_ptr<EncounterHandoff> handoff;
    std::unique_ptr<RunningServer> running;

    EncounterServer(const TempFolder& folder, Lines& lines) {
        EncounterHandoff::Options options;
        options.folder = folder.path();
        options.now = [] { return std::int64_t{1773511509000}; };
        options.log = [&lines](std::string_view line) { lines.add(line); };
        handoff = std::make_shared<EncounterHandoff>(std::move(options));
        ServerComponents components;
        components.encounterHandoff = handoff;
        running = std::make_unique<RunningServer>(std::move(components));
    }

    Reply send(const std::string& method, const std::string& path, const std::string& headers = {},
               const std::string& body = {}) {
        std::string request = method + " " + path + " HTTP/1.1\r\n" + kOwnHost + headers;
        if (!body.empty() || method == "POST")
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return running->get(request + "\r\n" + body);
    }
    Reply ostrel(const std::string& body) {
        return send("POST", kList, "X-Ostrel-Client: ostrel\r\nContent-Type: application/json\r\n",
                    body);
    }
    Reply page(const std::string& path, const std::string& body) {
        return send("POST", path,
                    "Origin: http://127.0.0.1:8766\r\nX-Tolvane-Fraymark: 1\r\n"
                    "Content-Type: application/json\r\n",
                    body);
    }
};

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
    EXPECT_EQ(created.body, R"({"operationId":")" + kOperation + R"(","status":"pending"})");
    EXPECT_EQ(lines.all(), std::vector<std::string>{"[Fraymark Ostrel] staged operation=" +
                                                    kOperation + " campaignIdPresent=no"});

    auto replay = server.ostrel(json::write(body));
    EXPECT_EQ(replay.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(replay), (Json{{"operationId", kOperation}, {"status", "pending"}}));

    auto list = bodyOf(server.send("GET", kList));
    ASSERT_EQ(list["commands"].size(), 1u);
    EXPECT_EQ(list["commands"][0]["request"]["combatants"][0]["statSnapshot"],
              (Json{{"format", "tolvane-stat-snapshot-v1"},
                    {"size", "Small"},
                    {"abilities", {{"dex", 14}}},
                    {"features", Json::array({{{"section", "action"}, {"name", "Scimitar"}}})}}));
    EXPECT_FALSE(list["commands"][0].contains("portraits"));
    std::size_t pictures = 0;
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
    EncounterCommand applied{*EncounterRules::request(requestBody),
                             "applied",
                             {{kGoblin1, uuidNumber(1, 'a')}, {kGoblin2, uuidNumber(2, 'a')}},
                             {},
                             {}};
    ASSERT_TRUE(files::atomicWrite(folder / "ostrel-encounters.json", *encodeReceipts({applied})));

    std::string list, results;
    {
        EncounterServer server(folder, lines);
        const Json reversed = {
            {"outcomes", Json::array({{{"instanceId", kGoblin2}, {"outcome", "fled"}},
                                      {{"instanceId", kGoblin1}, {"outcome", "defeated"}}})}};
        auto answer = server.page(kList + "/" + kOperation + "/results", json::write(reversed));
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.body, R"({"operationId":")" + kOperation +
                                   R"(","result":{"outcomes":[{"instanceId":")" + kGoblin1 +
                                   R"(","outcome":"defeated"},{"instanceId":")" + kGoblin2 +
                                   R"(","outcome":"fled"}],"recordedAt":"2026-03-14T18:05:09Z"}})");

        auto byOccurrence = server.send("GET", kList + "/results/" + kOccurrence);
        EXPECT_EQ(byOccurrence.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(byOccurrence.body.find("statSnapshot"), std::string::npos);
        EXPECT_EQ(bodyOf(byOccurrence)["results"].size(), 1u);
        list = server.send("GET", kList).body;
        results = byOccurrence.body;
        EXPECT_NE(list.find("statSnapshot"), std::string::npos);
    }
    EncounterServer restarted(folder, lines);
    EXPECT_EQ(restarted.send("GET", kList).body, list);
    EXPECT_EQ(restarted.send("GET", kList + "/results/" + kOccurrence).body, results);
}

TEST(EncounterEndToEnd, AnUnreadableFileAnswers503EverywhereAndKeepsItsBytes) {
    TempFolder folder;
    Lines lines;
    folder.write("ostrel-encounters.json", "{");
    EncounterServer server(folder, lines);
    const std::string text =
        R"({"error":"Fraymark encounter receipts could not be read. Preserve )"
        R"(ostrel-encounters.json and restore valid app data before retrying."})";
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
    EXPECT_EQ(files::readRegularFile(folder / "ostrel-encounters.json", 100).bytes, "{");
}

}  // namespace
}  // namespace tolvane
