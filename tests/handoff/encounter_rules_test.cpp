/*
 * Tests the encounter rules: which request bodies parseRequest and request accept, how a result
 * body is checked against and ordered by its request, the counting and lookup helpers over stored
 * commands, and how receipts are written to and read back from the store file. Each request case
 * starts from the fixture's valid request and changes one thing, so a failure points at a single
 * rule. The receipts tests pin the exact bytes and show that decoding checks shape and types but
 * does not apply the request rules again.
 */
#include "handoff/encounter_rules.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "handoff/encounter_fixture.hpp"

namespace tolvane {
namespace {

using namespace testing;
using Rules = EncounterRules;

// Gives a reference into the combatants array so a case can edit a combatant in place; the cases
// use indexes 0 and 1, the fixture's two combatants.
Json& member(Json& body, int index) {
    return body["combatants"][index];
}

// Each mutation of the valid request, and whether the rules still take it.
TEST(EncounterRules, RequestMutations) {
    using Mutation = std::function<void(Json&)>;
    // One row per case: a name for the failure message, the edit applied to a fresh copy of the
    // valid request, and whether the rules still accept it.
    const struct {
        const char* what;
        Mutation change;
        bool ok;
    } cases[] = {
        {"as given", [](Json&) {}, true},
        {"campaignId key removed", [](Json& b) { b["source"].erase("campaignId"); }, false},
        {"campaignId a UUID", [](Json& b) { b["source"]["campaignId"] = kGroup; }, true},
        {"campaignId not a UUID", [](Json& b) { b["source"]["campaignId"] = "c"; }, false},
        {"campaignId a number", [](Json& b) { b["source"]["campaignId"] = 1; }, false},
        {"siteVisitId alone", [](Json& b) { b["source"]["siteVisitId"] = kSiteVisit; }, false},
        {"siteId alone", [](Json& b) { b["source"]["siteId"] = kSite; }, false},
        {"both site keys",
         [](Json& b) {
             // The site keys only pass as a pair: either key alone is refused, both together are
             // accepted.
             b["source"]["siteVisitId"] = kSiteVisit;
             b["source"]["siteId"] = kSite;
         },
         true},
        {"siteVisitId null, siteId a UUID",
         [](Json& b) {
             // A null siteVisitId still counts as present next to siteId. This differs from
             // initiativeMode and autoAccept, which may be absent but are refused when null.
             b["source"]["siteVisitId"] = nullptr;
             b["source"]["siteId"] = kSite;
         },
         true},
        {"siteId not a UUID",
         [](Json& b) {
             // With the pair present, siteId must still be a UUID; a plain word fails.
             b["source"]["siteVisitId"] = kSiteVisit;
             b["source"]["siteId"] = "site";
         },
         false},
        {"initiativeMode null", [](Json& b) { b["initiativeMode"] = nullptr; }, false},
        {"autoAccept null", [](Json& b) { b["autoAccept"] = nullptr; }, false},
        {"both optional flags removed",
         [](Json& b) {
             // Both flags are optional as keys: dropping them passes, while setting them to null
             // (the cases above) is refused.
             b.erase("initiativeMode");
             b.erase("autoAccept");
         },
         true},
        {"initiativeMode Grouped", [](Json& b) { b["initiativeMode"] = "Grouped"; }, false},
        {"initiativeMode separate", [](Json& b) { b["initiativeMode"] = "separate"; }, true},
        {"autoAccept 1", [](Json& b) { b["autoAccept"] = 1; }, false},
        {"contentRef third key", [](Json& b) { b["source"]["contentRef"]["x"] = 1; }, false},
        {"contentRef id not a UUID", [](Json& b) { b["source"]["contentRef"]["id"] = "x"; }, false},
        {"contentRef kind Scene", [](Json& b) { b["source"]["contentRef"]["kind"] = "Scene"; },
         false},
        {"contentRef kind scene", [](Json& b) { b["source"]["contentRef"]["kind"] = "scene"; },
         true},
        {"unknown top-level key", [](Json& b) { b["extra"] = 1; }, false},
        {"portraits left in", [](Json& b) { b["portraits"] = Json::array(); }, false},
        {"unknown source key", [](Json& b) { b["source"]["extra"] = 1; }, false},
        {"unknown group key", [](Json& b) { b["group"]["extra"] = 1; }, false},
        {"unknown combatant key", [](Json& b) { member(b, 0)["hp"] = 1; }, false},
        {"unknown key in a snapshot", [](Json& b) { member(b, 0)["statSnapshot"]["x"] = 1; }, true},
        {"snapshot without format", [](Json& b) { member(b, 0)["statSnapshot"].erase("format"); },
         false},
        {"no combatants", [](Json& b) { b["combatants"] = Json::array(); }, false},
        {"combatants an object", [](Json& b) { b["combatants"] = Json::object(); }, false},
        {"a combatant that is a string", [](Json& b) { b["combatants"].push_back("x"); }, false},
        {"instanceIds differing in case",
         [](Json& b) {
             // Uppercasing the first goblin's id and giving it to the second passes, so duplicate
             // instanceIds are compared by exact bytes; the next case, an exact copy, is refused.
             std::string upper = kGoblin1;
             for (char& c : upper) c = static_cast<char>(std::toupper(c));
             member(b, 1)["instanceId"] = upper;
         },
         true},
        {"instanceIds equal", [](Json& b) { member(b, 1)["instanceId"] = kGoblin1; }, false},
        {"label of 200", [](Json& b) { member(b, 0)["label"] = repeat("l", 200); }, true},
        {"label of 201", [](Json& b) { member(b, 0)["label"] = repeat("l", 201); }, false},
        {"label of 200 flags",
         [](Json& b) { member(b, 0)["label"] = repeat("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 200); },
         true},
        {"label of spaces", [](Json& b) { member(b, 0)["label"] = "   "; }, true},
        {"label empty", [](Json& b) { member(b, 0)["label"] = ""; }, false},
        {"label a NUL", [](Json& b) { member(b, 0)["label"] = std::string("\0", 1); }, true},
        {"name of 300", [](Json& b) { member(b, 0)["name"] = repeat("n", 300); }, true},
        {"name of 301", [](Json& b) { member(b, 0)["name"] = repeat("n", 301); }, false},
        {"siteName of 301", [](Json& b) { b["source"]["siteName"] = repeat("s", 301); }, false},
        {"siteName empty", [](Json& b) { b["source"]["siteName"] = ""; }, false},
        {"group name of 301", [](Json& b) { b["group"]["name"] = repeat("g", 301); }, false},
        {"no startingHP, kind monster", [](Json& b) { member(b, 1).erase("startingHP"); }, false},
        {"no startingHP, kind npc",
         [](Json& b) {
             // startingHP may be missing only when the group kind is "npc"; the same removal under
             // "monster" is refused.
             b["group"]["kind"] = "npc";
             member(b, 1).erase("startingHP");
         },
         true},
        {"startingHP null, kind npc",
         [](Json& b) {
             // A null startingHP is treated like a missing one for an npc group.
             b["group"]["kind"] = "npc";
             member(b, 1)["startingHP"] = nullptr;
         },
         true},
        {"no startingHP, no kind",
         [](Json& b) {
             // A missing kind does not fall back to npc, so startingHP stays required.
             b["group"].erase("kind");
             member(b, 1).erase("startingHP");
         },
         false},
        {"kind null, no startingHP",
         [](Json& b) {
             // A null kind behaves like a missing one: startingHP is still required.
             b["group"]["kind"] = nullptr;
             member(b, 1).erase("startingHP");
         },
         false},
        {"kind other", [](Json& b) { b["group"]["kind"] = "beast"; }, false},
        {"startingHP 0", [](Json& b) { member(b, 0)["startingHP"] = 0; }, false},
        {"startingHP 100000", [](Json& b) { member(b, 0)["startingHP"] = 100000; }, true},
        {"startingHP 100001", [](Json& b) { member(b, 0)["startingHP"] = 100001; }, false},
        {"startingHP 7.0", [](Json& b) { member(b, 0)["startingHP"] = 7.0; }, true},
        {"startingHP 7.5", [](Json& b) { member(b, 0)["startingHP"] = 7.5; }, false},
        {"startingHP \"7\"", [](Json& b) { member(b, 0)["startingHP"] = "7"; }, false},
        {"startingHP true", [](Json& b) { member(b, 0)["startingHP"] = true; }, false},
        {"modifier -100", [](Json& b) { member(b, 0)["initiativeModifier"] = -100; }, true},
        {"modifier 100", [](Json& b) { member(b, 0)["initiativeModifier"] = 100; }, true},
        {"modifier -101", [](Json& b) { member(b, 0)["initiativeModifier"] = -101; }, false},
        {"modifier 101", [](Json& b) { member(b, 0)["initiativeModifier"] = 101; }, false},
        {"modifier true", [](Json& b) { member(b, 0)["initiativeModifier"] = true; }, false},
        {"modifier 1e19", [](Json& b) { member(b, 0)["initiativeModifier"] = 1e19; }, false},
        {"revision 0", [](Json& b) { b["group"]["revision"] = 0; }, false},
        {"revision \"1\"", [](Json& b) { b["group"]["revision"] = "1"; }, false},
        {"revision true", [](Json& b) { b["group"]["revision"] = true; }, false},
        {"revision 1e0", [](Json& b) { b["group"]["revision"] = 1e0; }, true},
        {"revision 2^63-1",
         [](Json& b) { b["group"]["revision"] = std::int64_t{9223372036854775807}; }, true},
        {"revision 2^63",
         [](Json& b) { b["group"]["revision"] = std::uint64_t{9223372036854775808u}; }, false},
        {"revision 2^63 as a double",
         [](Json& b) { b["group"]["revision"] = 9223372036854775808.0; }, false},
        {"revision 1e19", [](Json& b) { b["group"]["revision"] = 1e19; }, false},
        {"operationId in braces", [](Json& b) { b["operationId"] = "{" + kOperation + "}"; },
         false},
        {"operationId of 35", [](Json& b) { b["operationId"] = kOperation.substr(1); }, false},
        {"operationId with a line break", [](Json& b) { b["operationId"] = kOperation + "\n"; },
         false},
        {"operationId cut for a line break",
         [](Json& b) { b["operationId"] = kOperation.substr(0, 35) + "\n"; }, false},
        {"operationId with a NUL and more",
         [](Json& b) { b["operationId"] = kOperation.substr(0, 34) + std::string("\0x", 2); },
         false},
        {"contentRef id with a trailing line break",
         [](Json& b) { b["source"]["contentRef"]["id"] = kContent.substr(0, 35) + "\n"; }, false},
        {"operationId upper case",
         [](Json& b) { b["operationId"] = "0E7C4B0A-1F6D-4C0E-9A51-5B2F3C4D5E6F"; }, true},
        {"adventureId missing", [](Json& b) { b["source"].erase("adventureId"); }, false},
        {"occurrenceId null", [](Json& b) { b["source"]["occurrenceId"] = nullptr; }, false},
        {"group id not a UUID", [](Json& b) { b["group"]["id"] = "g"; }, false},
        {"instanceId not a UUID", [](Json& b) { member(b, 0)["instanceId"] = "i"; }, false},
    };
    // Each case gets its own copy of the fixture, so edits never carry over from one case to the
    // next.
    for (const auto& c : cases) {
        Json body = encounterRequest();
        // Numbers must be whole in value: 7.0 and 1e0 pass, while 7.5, strings and booleans fail.
        // startingHP runs from 1 to 100000 and the modifier from -100 to 100. A revision stops at
        // 2^63-1, so 2^63 fails whether it is sent as uint64 or as a double.
        c.change(body);
        // The body is written to text and parsed again, so the whole parseRequest path (text,
        // JSON, rules) runs. Only acceptance is compared here, and c.what names the failing case.
        EXPECT_EQ(Rules::parseRequest(json::write(body)).has_value(), c.ok) << c.what;
    }

    // Builds a list of exactly 100 copies of the second combatant to find the upper limit on
    // combatants.
    Json many = encounterRequest();
    Json goblin = many["combatants"][1];
    many["combatants"] = Json::array();
    for (int i = 0; i < 100; ++i) {
        // Each copy gets a different number, so the ids differ and the duplicate-id rule does not
        // refuse the list.
        goblin["instanceId"] = uuidNumber(static_cast<std::uint64_t>(i) + 1, '5');
        many["combatants"].push_back(goblin);
    }
    // request takes the Json value directly, without a text round trip; 100 combatants is
    // accepted.
    EXPECT_TRUE(Rules::request(many));
    goblin["instanceId"] = uuidNumber(101, '5');
    many["combatants"].push_back(goblin);
    // The 101st combatant makes the list too long.
    EXPECT_FALSE(Rules::request(many));
}

// A decoded request keeps strings byte for byte, leaves null optionals empty, and writes no key
// for them when written back.
TEST(EncounterRules, DecodedRequestKeepsTextsAsSentAndLeavesNullsOut) {
    Json body = encounterRequest();
    body["source"]["siteVisitId"] = nullptr;
    body["source"]["siteId"] = kSite;
    // A whole-valued double decodes as the integer 7, as the check below shows.
    member(body, 0)["startingHP"] = 7.0;
    // The explicit length of 12 keeps the embedded NUL and the bytes after it; without it the
    // literal would stop after "Gob".
    member(body, 0)["label"] = std::string("Gob\0lin \xE2\x80\xAE", 12);
    auto request = Rules::parseRequest(json::write(body));
    ASSERT_TRUE(request);
    // campaignId is empty here because the fixture sends it as null. Its key is required (the
    // removal case fails), but a null value decodes to an empty optional.
    EXPECT_FALSE(request->source.campaignId);
    EXPECT_FALSE(request->source.siteVisitId);
    EXPECT_EQ(request->source.siteId, kSite);
    EXPECT_EQ(request->combatants[0].startingHP, 7);
    EXPECT_EQ(request->combatants[0].label, std::string("Gob\0lin \xE2\x80\xAE", 12));
    // toJson omits keys whose optionals are empty, which is why the written form has neither
    // campaignId nor siteVisitId.
    const Json written = toJson(*request);
    EXPECT_FALSE(written["source"].contains("campaignId"));
    EXPECT_FALSE(written["source"].contains("siteVisitId"));
    // Writing and decoding back gives the same record and the same bytes (the stored form
    // has no campaignId key, so it is no longer a request the rules would take).
    EncounterRequest again;
    // read decodes without applying the request rules, so it takes the stored form that
    // parseRequest refuses at the end of this block.
    ASSERT_TRUE(read(*json::parse(json::write(written)), again));
    EXPECT_EQ(again, *request);
    // Writing the decoded copy again gives identical bytes, so the writer's output depends only on
    // the record.
    EXPECT_EQ(json::write(toJson(again)), json::write(written));
    EXPECT_FALSE(Rules::parseRequest(json::write(written)));
    // Bodies that are not one JSON object never pass.
    for (const char* bad : {"", "[]", "null", "{", "{\"operationId\":1}"})
        EXPECT_FALSE(Rules::parseRequest(bad)) << bad;
}

// A result must name each combatant of the request exactly once, with a known outcome word. The
// stored outcomes follow the request's combatant order, whatever order the body uses; anything
// else gives an empty optional.
TEST(EncounterRules, ResultRules) {
    const auto request = *Rules::parseRequest(json::write(encounterRequest()));
    // Builds a well-formed outcomes body from id and word pairs, so the cases can vary only the
    // list.
    auto outcomes = [](std::vector<std::pair<std::string, std::string>> list) {
        Json array = Json::array();
        for (auto& [id, word] : list) array.push_back({{"instanceId", id}, {"outcome", word}});
        return json::write(Json{{"outcomes", array}});
    };
    // stored holds the expected outcomes in request order; an empty brace means the body must be
    // refused.
    const struct {
        const char* what;
        std::string body;
        std::optional<std::vector<EncounterOutcome>> stored;
    } cases[] = {
        {"combatant order", outcomes({{kGoblin1, "defeated"}, {kGoblin2, "fled"}}),
         std::vector<EncounterOutcome>{{kGoblin1, "defeated"}, {kGoblin2, "fled"}}},
        {"reverse order", outcomes({{kGoblin2, "captured"}, {kGoblin1, "negotiated"}}),
         std::vector<EncounterOutcome>{{kGoblin1, "negotiated"}, {kGoblin2, "captured"}}},
        {"unresolved", outcomes({{kGoblin2, "unresolved"}, {kGoblin1, "unresolved"}}),
         std::vector<EncounterOutcome>{{kGoblin1, "unresolved"}, {kGoblin2, "unresolved"}}},
        {"one twice, one missing", outcomes({{kGoblin1, "fled"}, {kGoblin1, "fled"}}), {}},
        {"too few", outcomes({{kGoblin1, "fled"}}), {}},
        {"too many", outcomes({{kGoblin1, "fled"}, {kGoblin2, "fled"}, {kGoblin2, "fled"}}), {}},
        {"unknown word", outcomes({{kGoblin1, "Defeated"}, {kGoblin2, "fled"}}), {}},
        {"unknown id", outcomes({{kGoblin1, "fled"}, {kOperation, "fled"}}), {}},
        {"id in other case",
         outcomes({{kGoblin1, "fled"}, {"5D1E0C2A-3B4C-4D5E-8F60-718293A4B5C2", "fled"}}),
         {}},
        {"third key",
         R"({"outcomes":[{"instanceId":")" + kGoblin1 +
             R"(","outcome":"fled","x":1},)"
             R"({"instanceId":")" +
             kGoblin2 + R"(","outcome":"fled"}]})",
         {}},
        {"extra top-level key",
         R"({"x":1,"outcomes":[{"instanceId":")" + kGoblin1 +
             R"(","outcome":"fled"},)"
             R"({"instanceId":")" +
             kGoblin2 + R"(","outcome":"fled"}]})",
         {}},
        {"numeric id",
         R"({"outcomes":[{"instanceId":1,"outcome":"fled"},{"instanceId":")" + kGoblin2 +
             R"(","outcome":"fled"}]})",
         {}},
        {"not an object", "[]", {}},
        {"outcomes an object", R"({"outcomes":{}})", {}},
        {"not JSON", "outcomes", {}},
    };
    // The whole optional is compared, so each case checks both acceptance and ordering. The
    // refusals show that ids and outcome words are matched with exact case, so "Defeated" and an
    // uppercased goblin id both fail.
    for (const auto& c : cases) EXPECT_EQ(Rules::result(c.body, request), c.stored) << c.what;
}

// Builds a stored command from the fixture with the given operationId, adventureId and status,
// leaving its last three members empty. Rules::request is dereferenced without a check, so both
// ids must be UUIDs that keep the request valid.
EncounterCommand storedCommand(const std::string& operationId, const std::string& adventure,
                               const std::string& status) {
    Json body = encounterRequest();
    body["operationId"] = operationId;
    body["source"]["adventureId"] = adventure;
    return {*Rules::request(body), status, {}, {}, {}};
}

TEST(EncounterRules, SelectionsOverStoredCommands) {
    // Four commands: adventure kAdventure three times and kGroup once; operation uuidNumber(2)
    // appears twice, at indexes 1 and 3.
    const std::vector<EncounterCommand> commands = {
        storedCommand(uuidNumber(1), kAdventure, "pending"),
        storedCommand(uuidNumber(2), kGroup, "accepted"),
        storedCommand(uuidNumber(3), kAdventure, "applied"),
        storedCommand(uuidNumber(2), kAdventure, "applied"),
    };
    // The first, third and fourth commands share kAdventure.
    EXPECT_EQ(Rules::countOfAdventure(commands, kAdventure), 3u);
    // An adventure id that no command carries gives 0, not an error.
    EXPECT_EQ(Rules::countOfAdventure(commands, "1A2B3C4D-0000-4000-8000-00000000000A"), 0u);
    // Counts the pending and the accepted command; both applied ones are left out.
    EXPECT_EQ(Rules::countUnapplied(commands), 2u);
    // The operation id appears at indexes 1 and 3, and position reports the first.
    EXPECT_EQ(Rules::position(commands, uuidNumber(2)), 1u);
    // An operation id that no command has gives nullopt.
    EXPECT_EQ(Rules::position(commands, uuidNumber(9)), std::nullopt);
}

// Receipts are a compact JSON array with sorted keys and "/" written as "\/". Empty optionals such
// as campaignId, the rolls and the result write no key, but the empty mapping is still written as
// {}.
TEST(ReceiptsFile, OnePendingCommandIsWrittenCompactSortedWithEscapedSlashes) {
    auto command = storedCommand(kOperation, kAdventure, "pending");
    // encodeReceipts returns an optional, so writing can fail and callers must check it.
    const auto bytes = encodeReceipts({command});
    ASSERT_TRUE(bytes);
    const std::string snapshot = R"({"format":"tolvane-stat-snapshot-v1","size":"Small"})";
    EXPECT_EQ(
        *bytes,
        R"([{"mapping":{},"request":{"autoAccept":false,"combatants":[)"
        R"({"initiativeModifier":2,"instanceId":")" +
            kGoblin1 + R"(","label":"Goblin 1","name":"Goblin","startingHP":7,"statSnapshot":)" +
            snapshot + R"(},{"instanceId":")" + kGoblin2 +
            R"(","label":"Goblin 2","name":"Goblin","startingHP":7}],)"
            R"("group":{"id":")" +
            kGroup +
            R"(","kind":"monster","name":"Ambush","revision":3},"initiativeMode":"grouped",)"
            R"("operationId":")" +
            kOperation + R"(","source":{"adventureId":")" + kAdventure +
            R"(","contentRef":{"id":")" + kContent + R"(","kind":"location"},"occurrenceId":")" +
            kOccurrence + R"(","siteName":"Old Mill \/ Upper Floor"}},"status":"pending"}])");
    // An empty command list encodes as an empty array.
    EXPECT_EQ(encodeReceipts({}), "[]");
}

TEST(ReceiptsFile, ReadsBackEveryStateAndRefusesBrokenFiles) {
    // The applied command fills every optional part, so the round trip covers mapping, rolls and
    // result.
    auto applied = storedCommand(kOperation, kAdventure, "applied");
    applied.mapping = {{kGoblin1, "a"}, {kGoblin2, "b"}};
    applied.initiativeRolls =
        std::vector<EncounterInitiativeRoll>{{kGoblin1, 20, 2, 22}, {kGoblin2, 1, 0, 1}};
    applied.result =
        EncounterResult{{{kGoblin1, "fled"}, {kGoblin2, "defeated"}}, "2026-03-14T18:05:09Z"};
    const std::vector<EncounterCommand> commands = {
        storedCommand(uuidNumber(1), kAdventure, "pending"), applied};
    const auto bytes = *encodeReceipts(commands);
    // Decoding the written bytes gives back the same commands.
    EXPECT_EQ(decodeReceipts(bytes), commands);
    // Readers take "/" with or without its backslash; unknown keys are ignored.
    std::string plain = bytes;
    // Removes the backslash before each slash. Each pass searches from the start again, which is
    // fine because it removes the occurrence it found.
    for (std::size_t at; (at = plain.find("\\/")) != std::string::npos;) plain.erase(at, 1);
    EXPECT_EQ(decodeReceipts(plain), commands);
    // An unknown key added to a command is ignored on reading.
    Json extra = *json::parse(bytes);
    extra[0]["later"] = true;
    EXPECT_EQ(decodeReceipts(json::write(extra)), commands);

    // The rules are not applied again to stored commands: a hand-edited modifier stands.
    Json edited = *json::parse(bytes);
    // int64's maximum is far outside the -100..100 modifier range, and "whatever" is not a status
    // the code uses, yet the file still decodes. Stored data is checked for types only.
    edited[1]["request"]["combatants"][0]["initiativeModifier"] = std::int64_t{9223372036854775807};
    edited[1]["status"] = "whatever";
    EXPECT_TRUE(decodeReceipts(json::write(edited)));

    // Parses the good bytes, applies one change and writes them again, so each broken file differs
    // from a valid one in a single place.
    auto broken = [&](const std::function<void(Json&)>& change) {
        Json value = *json::parse(bytes);
        change(value);
        return json::write(value);
    };
    // Refused: non-array or malformed text, a non-object entry, a status that is not a string, a
    // missing mapping, a non-string mapping value, a boolean d20, a total or revision beyond the
    // int64 range, a result without recordedAt, and a snapshot whose features is a number.
    const std::string bad[] = {
        "{",
        "",
        "{}",
        "[1]",
        "[null]",
        broken([](Json& v) { v[0]["status"] = 1; }),
        broken([](Json& v) { v[0].erase("mapping"); }),
        broken([](Json& v) { v[1]["mapping"][kGoblin1] = 1; }),
        broken([](Json& v) { v[1]["initiativeRolls"][0]["d20"] = true; }),
        broken([](Json& v) { v[1]["initiativeRolls"][0]["total"] = 1e19; }),
        broken([](Json& v) { v[1]["result"].erase("recordedAt"); }),
        broken([](Json& v) { v[0]["request"]["combatants"][0]["statSnapshot"]["features"] = 1; }),
        broken([](Json& v) { v[0]["request"]["group"]["revision"] = 9223372036854775808.0; }),
    };
    // The broken text is printed with each failure to show which file was accepted.
    for (const auto& text : bad) EXPECT_FALSE(decodeReceipts(text)) << text;
}

}  // namespace
}  // namespace tolvane
