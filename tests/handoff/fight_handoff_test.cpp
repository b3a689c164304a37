/*
 * Tests the fight handoff. It takes a combat summary posted from the game master's page, checks
 * the request and the summary, asks a link function for stored encounters that share the summary's
 * runtime ids, forwards summary and link through an injected HTTP transport, and maps the remote
 * reply to an answer for the page. Summary checking, runtime id extraction, link selection and
 * reply mapping are tested as static functions. FightFixture drives handle() through
 * FakeTransport, so a reply arrives only when the test answers the waiting exchange, never during
 * the call that sent it.
 */
#include "handoff/fight_handoff.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "core/files.hpp"
#include "core/text.hpp"
#include "handoff/encounter_fixture.hpp"
#include "handoff/encounter_handoff.hpp"
#include "handoff/encounter_rules.hpp"
#include "handoff/fake_transport.hpp"
#include "support/test_env.hpp"

namespace tolvane {
namespace {

using testing::Captured;
using testing::failed;
using testing::FakeTransport;
using testing::reply;
using Saved = FraymarkFightHandoff::SavedHandoff;

// An uppercase UUID; the rules also accept its lowercase form.
const char* kEncounterId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// Holds every key the rules require, since removing any key in summaryKeys is refused. Combatant
// contents are free-form, such as a fractional hp, as long as each entry is an object.
Json validSummary() {
    return Json{{"format", "tolvane-fraymark-combat-summary"},
                {"version", 1},
                {"encounterId", kEncounterId},
                {"startedAt", "2024-05-01T19:00:00Z"},
                {"endedAt", "2024-05-01T19:40:00Z"},
                {"complete", true},
                {"rounds", 4},
                {"combatants", Json::array({Json{{"id", "r-1"}, {"name", "Ash"}},
                                            Json{{"id", "r-2"}, {"hp", 0.1}}})},
                {"totals", Json::object()},
                {"events", Json::array({Json{{"round", 1}}})},
                {"truncated", false},
                {"omittedEvents", 0},
                {"gmNotes", Json{{"text", "a/b"}}}};
}

// Uses Json::dump, not json::write, so slashes stay unescaped in the page's body; the outgoing
// size test depends on that difference.
std::string bodyOf(const Json& summary) {
    return Json{{"summary", summary}}.dump();
}

TEST(FightSummary, Rules) {
    // One row per case: a name, the edit applied to a fresh valid summary, and whether it still
    // passes.
    const struct {
        const char* name;
        std::function<void(Json&)> change;
        bool passes;
    } cases[] = {
        {"as written by the page", [](Json&) {}, true},
        {"extra key", [](Json& s) { s["extra"] = 1; }, false},
        {"version 2", [](Json& s) { s["version"] = 2; }, false},
        {"version \"1\"", [](Json& s) { s["version"] = "1"; }, false},
        {"version true", [](Json& s) { s["version"] = true; }, false},
        {"version 1.0", [](Json& s) { s["version"] = 1.0; }, true},
        {"format other", [](Json& s) { s["format"] = "tolvane-fraymark-summary"; }, false},
        {"encounterId not a UUID", [](Json& s) { s["encounterId"] = "x"; }, false},
        {"encounterId in braces",
         [](Json& s) { s["encounterId"] = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"; }, false},
        {"encounterId lower case",
         [](Json& s) { s["encounterId"] = "3f2504e0-4f89-11d3-9a0c-0305e82c3301"; }, true},
        {"encounterId with a line break",
         [](Json& s) { s["encounterId"] = "3F2504E0-4F89-11D3-9A0C-0305E82C330\n"; }, false},
        {"100 combatants",
         [](Json& s) {
             // 100 entries pass, and they may be empty objects.
             s["combatants"] = Json::array();
             for (int i = 0; i < 100; ++i) s["combatants"].push_back(Json::object());
         },
         true},
        {"101 combatants",
         [](Json& s) {
             // One entry over 100 is refused.
             s["combatants"] = Json::array();
             for (int i = 0; i < 101; ++i) s["combatants"].push_back(Json::object());
         },
         false},
        {"a combatant that is a string", [](Json& s) { s["combatants"].push_back("r-3"); }, false},
        {"combatants an object", [](Json& s) { s["combatants"] = Json::object(); }, false},
        {"events an object", [](Json& s) { s["events"] = Json::object(); }, false},
        {"gmNotes a string", [](Json& s) { s["gmNotes"] = "x"; }, false},
        {"startedAt null, rounds a text",
         [](Json& s) {
             // startedAt and rounds are not type-checked: null and a word both pass.
             s["startedAt"] = nullptr;
             s["rounds"] = "anything";
         },
         true},
    };
    // Each case edits its own copy of the valid summary.
    for (const auto& c : cases) {
        Json summary = validSummary();
        c.change(summary);
        // summary() takes the whole body text and returns the inner summary object when the outer
        // shape and the summary both pass.
        auto result = FraymarkFightHandoff::summary(bodyOf(summary));
        EXPECT_EQ(result.has_value(), c.passes) << c.name;
        // Passed on exactly as parsed.
        if (result) {
            // An accepted summary compares equal to what was sent, so it is passed on as parsed.
            EXPECT_EQ(*result, summary) << c.name;
        }
    }
    // Each key listed in summaryKeys is required: removing any one of them refuses the summary.
    for (auto key : FraymarkFightHandoff::summaryKeys) {
        Json summary = validSummary();
        summary.erase(std::string(key));
        EXPECT_FALSE(FraymarkFightHandoff::summary(bodyOf(summary))) << "without " << key;
    }
}

TEST(FightSummary, OuterShapeAndSize) {
    // The valid body's size is used to pad the last two cases to exactly maxBody and one byte past
    // it.
    const std::string valid = bodyOf(validSummary());
    const struct {
        std::string body;
        bool passes;
    } cases[] = {
        {"{\"summary\": " + validSummary().dump() + ", \"x\": 1}", false},
        {"{\"summary\": []}", false},
        {"[" + valid + "]", false},
        {"not json", false},
        {valid.substr(0, valid.size() - 1), false},
        {valid + std::string(FraymarkFightHandoff::maxBody - valid.size(), ' '), true},
        {valid + std::string(FraymarkFightHandoff::maxBody + 1 - valid.size(), ' '), false},
    };
    // The body must be one object holding only "summary" as an object. Trailing spaces count
    // toward maxBody, so the size limit is on the raw bytes before parsing: exactly maxBody passes
    // and one byte more fails.
    for (const auto& c : cases) {
        EXPECT_EQ(FraymarkFightHandoff::summary(c.body).has_value(), c.passes)
            << c.body.substr(0, 80) << " (" << c.body.size() << " bytes)";
    }
}

TEST(FightSummary, RuntimeIds) {
    const std::string hundred(100, 'x');
    std::string hundredAccented;  // 100 characters in 300 bytes
    // 100 pairs are 200 code points and 300 bytes yet pass, while adding one "e" fails, so the 100
    // limit counts neither bytes nor code points.
    for (int i = 0; i < 100; ++i) hundredAccented += "e\u0301";
    Json summary = validSummary();
    // The entries test the id rule: no id, an empty id, a number and 101 letters are dropped.
    // Strings with spaces are kept untrimmed, and a repeated " b " is kept twice.
    summary["combatants"] = Json::array({
        Json{{"name", "no id"}},
        Json{{"id", ""}},
        Json{{"id", 7}},
        Json{{"id", std::string(101, 'x')}},
        Json{{"id", hundred}},
        Json{{"id", " b "}},
        Json{{"id", hundredAccented}},
        Json{{"id", hundredAccented + "e"}},
        Json{{"id", " b "}},
    });
    // Surviving ids come back in combatant order.
    EXPECT_EQ(FraymarkFightHandoff::runtimeIds(summary),
              (std::vector<std::string>{hundred, " b ", hundredAccented, " b "}));
    // A summary without combatants yields no ids, not an error.
    EXPECT_TRUE(FraymarkFightHandoff::runtimeIds(Json::object()).empty());
}

// Builds a SavedHandoff from, in order: status, tracker ids, campaign (default "c-1"), the fixed
// adventure "adv-1", occurrence and operation.
Saved saved(std::string status, std::vector<std::string> ids, std::string occurrence,
            std::string operation, std::optional<std::string> campaign = "c-1") {
    return Saved{std::move(status), std::move(ids),        std::move(campaign),
                 "adv-1",           std::move(occurrence), std::move(operation)};
}

TEST(FightLink, Matches) {
    // The same occurrence id in lower and upper case, to show that occurrences are compared
    // without regard to case.
    const std::string occurrence = "aaaaaaaa-0000-4000-8000-00000000000a";
    const std::string upper = "AAAAAAAA-0000-4000-8000-00000000000A";
    // 25 accepted handoffs, each holding one runtime id, so the link must choose which operations
    // to list.
    std::vector<Saved> twentyFive;
    for (int i = 1; i <= 25; ++i)
        twentyFive.push_back(
            saved("accepted", {"r-" + std::to_string(i)}, occurrence, "op-" + std::to_string(i)));
    // Only the last handoff gets a different campaign; the expected link carries c-25, so the
    // campaign comes from the last match.
    twentyFive.back().campaignId = "c-25";
    std::vector<std::string> all;
    for (int i = 1; i <= 25; ++i) all.push_back("r-" + std::to_string(i));
    Json lastTwenty = Json::array();
    // Only op-6 through op-25 are expected: the link keeps the last 20 matching operations.
    for (int i = 6; i <= 25; ++i) lastTwenty.push_back("op-" + std::to_string(i));

    // Each row gives the runtime ids from a summary, the stored handoffs, and the expected link,
    // or nullopt when none should be made.
    const struct {
        const char* name;
        std::vector<std::string> ids;
        std::vector<Saved> handoffs;
        std::optional<Json> link;
    } cases[] = {
        {"no stored encounter", {"r-1"}, {}, std::nullopt},
        {"no runtime ids", {}, {saved("accepted", {"r-1"}, occurrence, "op-1")}, std::nullopt},
        {"only pending", {"r-1"}, {saved("pending", {"r-1"}, occurrence, "op-1")}, std::nullopt},
        {"no shared id", {"r-9"}, {saved("applied", {"r-1"}, occurrence, "op-1")}, std::nullopt},
        {"occurrences differing in case",
         {"r-1", "r-2", "foreign"},
         {saved("accepted", {"r-1"}, occurrence, "op-1", "c-1"),
          saved("pending", {"r-2"}, occurrence, "op-p"),
          saved("applied", {"x", "r-2"}, upper, "op-2", "c-2")},
         Json{{"campaignId", "c-2"},
              {"adventureId", "adv-1"},
              {"occurrenceId", upper},
              {"operationIds", {"op-1", "op-2"}}}},
        {"two occurrences",
         {"r-1", "r-2"},
         {saved("accepted", {"r-1"}, occurrence, "op-1"),
          saved("accepted", {"r-2"}, "bbbbbbbb-0000-4000-8000-00000000000b", "op-2")},
         std::nullopt},
        {"25 matches", all, twentyFive,
         Json{{"campaignId", "c-25"},
              {"adventureId", "adv-1"},
              {"occurrenceId", occurrence},
              {"operationIds", lastTwenty}}},
        {"last match without a campaign",
         {"r-1"},
         {saved("accepted", {"r-1"}, occurrence, "op-1"),
          saved("applied", {"r-1"}, occurrence, "op-2", std::nullopt)},
         Json{{"campaignId", nullptr},
              {"adventureId", "adv-1"},
              {"occurrenceId", occurrence},
              {"operationIds", {"op-1", "op-2"}}}},
    };
    // No link is made without ids, without a shared id, or when only pending handoffs share one.
    // Pending matches are skipped; matches in two occurrences give no link unless the ids differ
    // only in case. Campaign and occurrence come from the last match, and a missing campaign
    // becomes null.
    for (const auto& c : cases) {
        EXPECT_EQ(FraymarkFightHandoff::link(c.ids, c.handoffs), c.link) << c.name;
    }
}

// The program's link function reads the encounter store's commands: the tracker ids that
// acceptance gave, and the request's source and operation.
TEST(FightLink, ReadsTheEncounterStore) {
    using testing::kGoblin1;
    using testing::kGoblin2;
    using testing::uuidNumber;
    // Builds a valid request with operation n and an optional campaign; value() throws if the
    // rules refuse it.
    auto request = [](std::uint64_t n, std::optional<std::string> campaign) {
        Json body = testing::encounterRequest();
        body["operationId"] = uuidNumber(n);
        if (campaign) body["source"]["campaignId"] = *campaign;
        return EncounterRules::request(body).value();
    };
    // The mapping values are the tracker ids the link matches against. The accepted command maps
    // to rt-1 and rt-2, the pending one has none, and the applied one maps to rt-3.
    const std::vector<EncounterCommand> commands{
        {request(1, uuidNumber(9)), "accepted", {{kGoblin1, "rt-1"}, {kGoblin2, "rt-2"}}, {}, {}},
        {request(2, std::nullopt), "pending", {}, {}, {}},
        {request(3, std::nullopt), "applied", {{kGoblin1, "rt-3"}}, {}, {}},
    };
    testing::TempFolder folder;
    // Writes the receipts file under the store's own file name so the store loads these commands
    // when it is built.
    ASSERT_TRUE(files::atomicWrite(folder / std::string(EncounterHandoff::fileName),
                                   *encodeReceipts(commands)));
    EncounterHandoff::Options options;
    options.folder = folder.path();
    auto store = std::make_shared<EncounterHandoff>(std::move(options));
    // Checks that all three commands were loaded before testing the link.
    ASSERT_EQ(store->commands().size(), 3u);
    // The link function is built on the shared store; it is called again after the store is
    // released below.
    auto linkFor = FraymarkFightHandoff::encounterLink(store);

    // rt-2 comes from operation 1 and rt-3 from operation 3. The campaign is null because
    // operation 3, the last match, has none, and both operations are listed in order.
    EXPECT_EQ(linkFor({"rt-2", "rt-3", "foreign"}),
              Json({{"campaignId", nullptr},
                    {"adventureId", testing::kAdventure},
                    {"occurrenceId", testing::kOccurrence},
                    {"operationIds", {uuidNumber(1), uuidNumber(3)}}}));
    // rt-1 alone matches operation 1, whose campaign is uuidNumber(9).
    EXPECT_EQ(linkFor({"rt-1"}).value_or(Json())["campaignId"], uuidNumber(9));
    // An id that no command maps gives no link.
    EXPECT_FALSE(linkFor({"foreign"}));
    store.reset();
    // Once the store is released here, the function gives no link.
    EXPECT_FALSE(linkFor({"rt-1"}));
}

// Builds the handoff on the fake transport with a link function that records each list of ids it
// is asked about and returns linkGiven, which is nullopt unless a test sets it.
struct FightFixture : ::testing::Test {
    FakeTransport fake;
    std::vector<std::vector<std::string>> linkAsked;
    std::optional<Json> linkGiven;
    FraymarkFightHandoff fights{"http://127.0.0.1:3213", fake.transport(),
                                [this](const std::vector<std::string>& ids) {
                                    linkAsked.push_back(ids);
                                    return linkGiven;
                                }};

    std::deque<Captured> captures;  // stable places for answers that come later

    // Returns a reference into a deque. emplace_back keeps earlier elements in place, and the
    // completions write into them when answers arrive later.
    Captured& send(const Request& request) {
        Captured& captured = captures.emplace_back();
        fights.handle(request, captured.completion());
        return captured;
    }
};

TEST_F(FightFixture, Gate) {
    // The fixed error text the gate sends for each refusal status.
    const std::map<int, std::string> messages{{404, "Not found."},
                                              {403, "Use the Fraymark GM window."},
                                              {400, "The fight summary is invalid or too large."}};
    const std::string body = bodyOf(validSummary());
    // Each case starts from a request that passes the gate.
    auto page = [&] { return testing::pageRequest("POST", "/api/ostrel/fights", body); };
    const struct {
        const char* name;
        std::function<void(Request&)> change;
        int status;  // 0: passed on to Ostrel
    } cases[] = {
        {"from the page", [](Request&) {}, 0},
        {"LAN listener", [](Request& r) { r.local = false; }, 404},
        {"Host in upper case", [](Request& r) { r.headers["host"] = "LOCALHOST:8766"; }, 0},
        {"Host without the port", [](Request& r) { r.headers["host"] = "127.0.0.1"; }, 404},
        {"no Host", [](Request& r) { r.headers.erase("host"); }, 404},
        {"GET", [](Request& r) { r.method = "GET"; }, 403},
        {"post in lower case", [](Request& r) { r.method = "post"; }, 403},
        {"no Origin", [](Request& r) { r.headers.erase("origin"); }, 403},
        {"foreign Origin", [](Request& r) { r.headers["origin"] = "http://evil.example"; }, 403},
        {"page mark true", [](Request& r) { r.headers["x-tolvane-fraymark"] = "true"; }, 403},
        {"cross-site", [](Request& r) { r.headers["sec-fetch-site"] = "cross-site"; }, 403},
        {"plain text", [](Request& r) { r.headers["content-type"] = "text/plain"; }, 403},
        {"no content type", [](Request& r) { r.headers.erase("content-type"); }, 403},
        {"JSON in mixed case with a charset",
         [](Request& r) { r.headers["content-type"] = "Application/JSON; charset=utf-8"; }, 0},
        {"invalid summary", [](Request& r) { r.body = "{\"summary\": {}}"; }, 400},
    };
    // A passing request is sent on and not answered yet; a refused one is answered at once with
    // nothing sent. The cases show the order of checks: listener and Host (with its port) give
    // 404, then method, Origin, page mark, fetch site and JSON content type give 403, then the
    // summary gives 400.
    for (const auto& c : cases) {
        Request request = page();
        c.change(request);
        // Counts exchanges before the call, so each case checks only what it sent itself.
        auto before = fake.sent().size();
        const Captured& captured = send(request);
        if (c.status == 0) {
            EXPECT_EQ(captured.calls, 0) << c.name;
            EXPECT_EQ(fake.sent().size(), before + 1) << c.name;
            continue;
        }
        EXPECT_EQ(fake.sent().size(), before) << c.name;
        EXPECT_EQ(captured.calls, 1) << c.name;
        EXPECT_EQ(captured.answer.status, c.status) << c.name;
        EXPECT_EQ(captured.answer.body, Json({{"error", messages.at(c.status)}})) << c.name;
    }
}

TEST_F(FightFixture, ForwardsSummaryAndLinkWithTheThreeHeaders) {
    Json summary = validSummary();
    // A link is set so the outgoing body must carry it beside the summary.
    linkGiven = Json{{"campaignId", nullptr},
                     {"adventureId", "adv-1"},
                     {"occurrenceId", "occ"},
                     {"operationIds", {"op-1"}}};
    const Captured& captured =
        send(testing::pageRequest("POST", "/api/ostrel/fights", bodyOf(summary)));
    ASSERT_EQ(fake.sent().size(), 1u);
    const HttpExchange exchange = fake.sent()[0];
    EXPECT_EQ(exchange.method, "POST");
    // The exchange goes to the remote fights path, not the page's own path.
    EXPECT_EQ(exchange.url, "http://127.0.0.1:3213/api/fraymark/fights");
    EXPECT_EQ(exchange.headers, (std::vector<std::pair<std::string, std::string>>{
                                    {"Content-Type", "application/json"},
                                    {"Accept", "application/json"},
                                    {"X-Fraymark-Client", "fraymark"}}));
    // The outgoing deadline and the cap on the reply body.
    EXPECT_EQ(exchange.deadline, std::chrono::milliseconds(6000));
    EXPECT_EQ(exchange.bodyCap, 64000u);
    // Written by the project's writer: sorted keys and "/" escaped.
    EXPECT_EQ(exchange.body, json::write(Json{{"summary", summary}, {"link", *linkGiven}}));
    // The gmNotes text "a/b" from validSummary shows the escaped slash.
    EXPECT_NE(exchange.body.find("a\\/b"), std::string::npos);
    // The link function is asked once, with the summary's runtime ids in combatant order.
    EXPECT_EQ(linkAsked, (std::vector<std::vector<std::string>>{{"r-1", "r-2"}}));

    // Nothing is answered until the transport answers.
    EXPECT_EQ(captured.calls, 0);
    // A 409 and its error text are passed back to the page unchanged.
    fake.answerAll([](const HttpExchange&) { return reply(409, R"({"error":"seen"})"); });
    EXPECT_EQ(captured.calls, 1);
    EXPECT_EQ(captured.answer.status, 409);
    EXPECT_EQ(captured.answer.body, Json({{"error", "seen"}}));
}

TEST_F(FightFixture, WithoutALinkTheBodyCarriesNone) {
    // linkGiven stays nullopt in this test.
    const Captured& captured =
        send(testing::pageRequest("POST", "/api/ostrel/fights", bodyOf(validSummary())));
    EXPECT_EQ(captured.calls, 0);
    fake.answerAll(
        [](const HttpExchange&) { return reply(200, R"({"status":"received","linked":true})"); });
    // The completion runs once, when the transport answers.
    EXPECT_EQ(captured.calls, 1);
    EXPECT_EQ(captured.answer.status, 200);
    EXPECT_EQ(captured.answer.body, Json({{"status", "received"}, {"linked", true}}));
    // No link found: the body carries none.
    EXPECT_EQ(fake.sent()[0].body.find("\"link\""), std::string::npos);
}

TEST_F(FightFixture, OutgoingLimitCountsEscapedSlashes) {
    // Each "/" takes one byte in the page's body and two in the outgoing one.
    auto sized = [](std::size_t slashes, std::size_t letters) {
        Json summary = validSummary();
        summary["gmNotes"] = Json{{"text", std::string(slashes, '/') + std::string(letters, 'a')}};
        return summary;
    };
    // base is the written size with an empty notes text; the test fills the remaining room up to
    // maxOutgoing.
    const std::size_t base = json::write(Json{{"summary", sized(0, 0)}}).size();
    // Each slash takes two bytes in the outgoing body, so the room is filled with slashes. An odd
    // remainder gets one letter: with room 9, that is 4 slashes and 1 letter, 8 + 1 = 9 bytes.
    const std::size_t slashes = (FraymarkFightHandoff::maxOutgoing - base) / 2;
    const std::size_t letters = (FraymarkFightHandoff::maxOutgoing - base) % 2;
    const struct {
        Json summary;
        int status;  // 0: sent
    } cases[] = {
        {sized(slashes, letters), 0},
        {sized(slashes, letters + 1), 413},
    };
    for (const auto& c : cases) {
        std::string body = bodyOf(c.summary);
        // The page body stays within maxBody because slashes take one byte there, so a 413 can
        // only come from the outgoing limit.
        ASSERT_LE(body.size(), FraymarkFightHandoff::maxBody);
        auto before = fake.sent().size();
        const Captured& captured = send(testing::pageRequest("POST", "/api/ostrel/fights", body));
        if (c.status == 0) {
            ASSERT_EQ(fake.sent().size(), before + 1);
            // A body of exactly maxOutgoing is sent; one more letter gives the 413 below.
            EXPECT_EQ(fake.sent().back().body.size(), FraymarkFightHandoff::maxOutgoing);
        } else {
            EXPECT_EQ(fake.sent().size(), before);
            EXPECT_EQ(captured.answer.status, 413);
            EXPECT_EQ(captured.answer.body, Json({{"error", "This fight is too large to send."}}));
        }
    }
}

// Transport failures become 503 with a code. 400, 409 and 413 pass through with their error text
// cut to 300, or a fixed text when none can be read. 404 and 403 become 502 asking for an update,
// and other statuses become 502. A 2xx reply needs status received, updated or unchanged, and
// linked is true only for a boolean true.
TEST(FightReply, Mapping) {
    const std::string unavailable =
        "Ostrel is not open on this computer. Open Tolvane Ostrel, then send the fight again.";
    const std::string update =
        "This Ostrel version cannot receive fights yet. Update Tolvane Ostrel, then send the "
        "fight again.";
    const std::string notAccepted = "Ostrel did not accept the fight. Try again.";
    const std::string notConfirmed = "Ostrel did not confirm the fight. Try again.";
    std::string nfd;  // 1000 characters of "é" written as e + combining acute
    for (int i = 0; i < 1000; ++i) nfd += "e\u0301";
    // 1000 pairs are cut to these 300, so each accent stays with its letter and the cap counts
    // pairs, not bytes or code points.
    std::string nfd300;
    for (int i = 0; i < 300; ++i) nfd300 += "e\u0301";
    // 400 plain letters are cut to their first 300.
    const std::string long400(400, 'x');
    // A reply marked oversized is treated as unreadable even when its body parses.
    auto oversized = [](HttpReply r) {
        r.oversized = true;
        return r;
    };
    auto err = [](const std::string& text) { return Json{{"error", text}}; };

    const struct {
        const char* name;
        HttpReply reply;
        int status;
        Json body;
    } cases[] = {
        {"refused", failed(), 503, Json{{"error", unavailable}, {"code", "ostrel-unavailable"}}},
        {"timed out", failed(HttpReply::Failure::timedOut), 503,
         Json{{"error", unavailable}, {"code", "ostrel-unavailable"}}},
        {"closed without a reply", failed(HttpReply::Failure::other), 503,
         Json{{"error", unavailable}, {"code", "ostrel-unavailable"}}},
        {"409 with a long error", reply(409, err(long400).dump()), 409,
         err(long400.substr(0, 300))},
        {"409 decomposed accents", reply(409, err(nfd).dump()), 409, err(nfd300)},
        {"409 not JSON", reply(409, "not json"), 409, err(notAccepted)},
        {"400 error text", reply(400, R"({"error":"bad summary"})"), 400, err("bad summary")},
        {"413 error a number", reply(413, R"({"error":5})"), 413, err(notAccepted)},
        {"409 over the cap", oversized(reply(409, R"({"error":"cut)")), 409, err(notAccepted)},
        {"404", reply(404, R"({"error":"no route"})"), 502, err(update)},
        {"403", reply(403), 502, err(update)},
        {"500 with error", reply(500, R"({"error":"crashed"})"), 502, err("crashed")},
        {"302 redirect", reply(302), 502, err(notAccepted)},
        {"402", reply(402), 502, err(notAccepted)},
        {"200 received", reply(200, R"({"status":"received"})"), 200,
         Json{{"status", "received"}, {"linked", false}}},
        {"200 updated, linked", reply(200, R"({"status":"updated","linked":true})"), 200,
         Json{{"status", "updated"}, {"linked", true}}},
        {"201 unchanged, linked a text", reply(201, R"({"status":"unchanged","linked":"yes"})"),
         200, Json{{"status", "unchanged"}, {"linked", false}}},
        {"299 received", reply(299, R"({"status":"received"})"), 200,
         Json{{"status", "received"}, {"linked", false}}},
        {"200 other word", reply(200, R"({"status":"ok"})"), 502, err(notConfirmed)},
        {"200 word in upper case", reply(200, R"({"status":"RECEIVED"})"), 502, err(notConfirmed)},
        {"200 no body", reply(200), 502, err(notConfirmed)},
        {"200 array", reply(200, R"([{"status":"received"}])"), 502, err(notConfirmed)},
        {"200 over the cap", oversized(reply(200, R"({"status":"received"})")), 502,
         err(notConfirmed)},
    };
    for (const auto& c : cases) {
        Answer answer = FraymarkFightHandoff::replyAnswer(c.reply);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
        // Every answer body must be valid UTF-8, so cutting a text never splits a multi-byte
        // sequence.
        EXPECT_TRUE(text::isValidUtf8(answer.body.dump())) << c.name;
    }
}

}  // namespace
}  // namespace tolvane
