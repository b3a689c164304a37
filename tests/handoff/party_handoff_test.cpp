/*
 * Exercises FraymarkPartyHandoff through its static helpers and its handle entry point.
 * PartyFixture wraps one handler, so each test drives create, done, view and list as HTTP-shaped
 * requests built by httpRequest, and stored state carries from one call to the next. A request is
 * traced from creation with the ostrel client header, through listing and viewing, to a results
 * report sent with page headers, and then through replay, conflict, reset and storage limits.
 * Answers are compared as whole JSON bodies, so any change to error wording or view fields shows
 * up here.
 */
#include "handoff/party_handoff.hpp"

#include <gtest/gtest.h>

#include "handoff/encounter_fixture.hpp"
#include "handoff/handoff_requests.hpp"

namespace tolvane {
namespace {

using namespace testing;
using Party = FraymarkPartyHandoff;

// Base path of every route; operation routes append "/<operationId>", and results reports append
// "/<operationId>/done".
const std::string kParty = "/api/adventure/party";
// Shared expected bodies; kRefused is the single answer for every rejected results report,
// whatever the reason.
const Json kInvalid = errorBody("The party request is invalid or too large.");
const Json kNotFound = errorBody("Party request not found.");
const Json kUnknown = errorBody("Unknown party operation.");
const Json kRefused = errorBody("Report one supported outcome for every character in the request.");

// The portrait key is added only when one is given, so tests can send a character without it, with
// a string, or with an explicit null.
Json character(const std::string& id, const std::string& name,
               std::optional<std::string> portrait = std::nullopt) {
    Json out = {{"dravellCharacterId", id}, {"name", name}};
    if (portrait) out["portrait"] = *portrait;
    return out;
}

// The default body has two characters, matching the two outcomes that the limit test reports for
// each request.
Json partyBody(const std::string& operationId, Json characters = Json::array({
                                                   character("mira-1", "Mira Vale", kPicture),
                                                   character("tob-2", "Tob"),
                                               })) {
    return {{"operationId", operationId}, {"characters", std::move(characters)}};
}

// One handler lives for the fixture's lifetime, so stored operations and the waiting and stored
// limits persist across calls within a test.
struct PartyFixture {
    Party party;
    Answer send(const Request& request) {
        auto answer = party.handle(request);
        EXPECT_TRUE(answer) << request.path;
        // A missing answer fails the EXPECT and becomes status 0 with a null body, so the caller
        // keeps running and fails on its own checks.
        return answer ? *answer : Answer{0, nullptr};
    }
    // The kOstrel default passes the create checks; CreateRefusesWhatIsNotAsRequired shows that a
    // missing client header, any origin, or a non-JSON or absent content type gives 400.
    Answer create(const Json& body, Headers headers = kOstrel) {
        return send(httpRequest("POST", kParty, std::move(headers), json::write(body)));
    }
    // The kPage default is used because RouteOrder shows that a results report carrying the ostrel
    // client header, or an unlisted origin, is answered 403.
    Answer done(const std::string& op, const Json& results, Headers headers = kPage) {
        return send(httpRequest("POST", kParty + "/" + op + "/done", std::move(headers),
                                json::write(Json{{"results", results}})));
    }
    // RouteOrder shows that a view with neither the client header nor a local GM origin is refused
    // with 403 "Not allowed.".
    Answer view(const std::string& op, Headers headers = {{"x-ostrel-client", "ostrel"}}) {
        return send(httpRequest("GET", kParty + "/" + op, std::move(headers)));
    }
    // With no headers the list is allowed; RouteOrder shows that a foreign origin, or one whose
    // scheme is in another case, gets 403.
    Answer list(Headers headers = {}) {
        return send(httpRequest("GET", kParty, std::move(headers)));
    }
};

// Pairs are kept in the order given, so tests can send results shuffled relative to the
// characters.
Json results(std::vector<std::pair<std::string, std::string>> list) {
    Json out = Json::array();
    for (auto& [id, outcome] : list)
        out.push_back({{"dravellCharacterId", id}, {"outcome", outcome}});
    return out;
}

// An eight-byte sequence that the name tests count as one character toward the 80-character limit.
const std::string kFlag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";

// Controls and space-like characters turn into spaces, runs of them become one space, and the ends
// are trimmed. The 80-character limit is checked after cleaning and counts characters, not bytes:
// 80 flags are 640 bytes and pass, while 81 flags fail. A value that is not a string, or that
// cleans to nothing, gives nullopt.
TEST(PartyName, CleansRunsAndTrims) {
    const struct {
        Json value;
        std::optional<std::string> name;
    } cases[] = {
        {"  Mira \t\x01 Vale ", "Mira Vale"},
        {"\xC2\xA0Mira", "Mira"},
        {"Mira\xE3\x80\x80\xE2\x80\xA8Vale", "Mira Vale"},
        {"Mira\r\n\x0B\x0C\x7FVale", "Mira Vale"},
        {std::string("Mi\0ra", 5), "Mi ra"},
        {"Mira\xC2\x85Vale", "Mira\xC2\x85Vale"},          // NEL is no white space here
        {"Mira\xE2\x80\xAEVale", "Mira\xE2\x80\xAEVale"},  // format characters stay
        {"\x07", std::nullopt},
        {" \t ", std::nullopt},
        {"", std::nullopt},
        {std::string(80, 'n'), std::string(80, 'n')},
        {std::string(81, 'n'), std::nullopt},
        {" " + std::string(80, 'n') + "  ", std::string(80, 'n')},
        {std::string(40, 'a') + "   \t " + std::string(39, 'b'),
         std::string(40, 'a') + " " + std::string(39, 'b')},
        // Flags are one character of eight bytes each.
        {repeat(kFlag, 80u), repeat(kFlag, 80u)},
        {repeat(kFlag, 81u), std::nullopt},
        {7, std::nullopt},
        {nullptr, std::nullopt},
        {Json::array({"Mira"}), std::nullopt},
    };
    // cleanName takes a pointer to the JSON value; a null pointer, like a missing key, gives no
    // name.
    for (const auto& c : cases) EXPECT_EQ(Party::cleanName(&c.value), c.name) << c.value.dump();
    EXPECT_FALSE(Party::cleanName(nullptr));
}

// An id must be 1 to 80 ASCII letters, digits or hyphens over its full length; an embedded or
// trailing NUL fails, so the check uses the string's size and not a C-string end.
TEST(PartyId, IsWholeStringLettersDigitsAndHyphens) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"abc-DEF-123", true},
        {std::string(80, 'a'), true},
        {std::string(81, 'a'), false},
        {"", false},
        {"a_b", false},
        {"abc\n", false},
        {std::string("abc\0", 4), false},
        {std::string("ab\0c", 4), false},
        {"a b", false},
        {"\xC3\xA9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Party::isDravellId(c.text), c.valid) << c.text;
}

// Each case pins the status and body for one combination of method, path and headers. Together
// they show which check answers first when several could fail. An expected status of 0 means
// handle returns no answer at all, and a null expected body skips the body check.
TEST(PartyHandoff, RouteOrder) {
    PartyFixture f;
    // Storing kOperation first lets paths under op reach the operation-level checks instead of
    // stopping at not found.
    ASSERT_EQ(f.create(partyBody(kOperation)).status, 202);
    const std::string op = kParty + "/" + kOperation;
    const struct {
        Request request;
        int status;
        Json body;
    } cases[] = {
        {httpRequest("GET", kParty, {}, {}, false), 404, errorBody("Not found.")},
        {httpRequest("POST", op + "/done", kPage, {}, false), 404, errorBody("Not found.")},
        {httpRequest("PUT", kParty), 404, kNotFound},
        {httpRequest("HEAD", kParty), 404, kNotFound},
        {httpRequest("GET", kParty + "/"), 404, kNotFound},
        {httpRequest("GET", kParty + "/not-a-uuid"), 404, kNotFound},
        {httpRequest("GET", kParty + "/" + uuidNumber(5), {{"x-ostrel-client", "ostrel"}}), 404,
         kNotFound},
        {httpRequest("GET", kParty + "/0E7C4B0A-1F6D-4C0E-9A51-5B2F3C4D5E6F",
                     {{"x-ostrel-client", "ostrel"}}),
         404, kNotFound},
        {httpRequest("GET", kParty + "/" + uuidNumber(5) + "/done/x"), 404, kNotFound},
        {httpRequest("GET", op + "/done", kPage), 404, kUnknown},
        {httpRequest("POST", op, kPage), 404, kUnknown},
        {httpRequest("POST", op + "/undo", kPage), 404, kUnknown},
        {httpRequest("POST", op + "/done/x", kPage), 404, kUnknown},
        {httpRequest("POST", op + "/done", kOstrel, "{}"), 403,
         errorBody("Report party results from the local Fraymark GM window.")},
        {httpRequest("POST", op + "/done", {{"origin", "http://127.0.0.1:8766/"}}, "{}"), 403,
         errorBody("Report party results from the local Fraymark GM window.")},
        {httpRequest("GET", op), 403, errorBody("Not allowed.")},
        {httpRequest("GET", op, {{"origin", "http://evil.example"}}), 403,
         errorBody("Not allowed.")},
        {httpRequest("GET", op, {{"x-ostrel-client", "ostrel"}, {"origin", "http://evil.example"}}),
         200,
         {}},
        {httpRequest("GET", op, {{"origin", "http://localhost:8766"}}), 200, {}},
        {httpRequest("GET", "//api/adventure/party"), 0, {}},
        {httpRequest("GET", kParty, {{"origin", "http://evil.example"}}), 403,
         errorBody("Use the local Fraymark GM window.")},
        {httpRequest("GET", kParty, {{"origin", "HTTP://127.0.0.1:8766"}}), 403,
         errorBody("Use the local Fraymark GM window.")},
        {httpRequest("GET", kParty, {{"origin", "http://127.0.0.1:8766"}}), 200, {}},
        {httpRequest("GET", kParty), 200, {}},
        // Empty pieces are left out.
        {httpRequest("GET", kParty + "//" + kOperation + "/", {{"x-ostrel-client", "ostrel"}}),
         200,
         {}},
    };
    // No answer means the request falls outside this handler, which the double-slash path case
    // expects.
    for (const auto& c : cases) {
        auto answer = f.party.handle(c.request);
        if (c.status == 0) {
            EXPECT_FALSE(answer) << c.request.path;
            continue;
        }
        ASSERT_TRUE(answer) << c.request.method << " " << c.request.path;
        EXPECT_EQ(answer->status, c.status) << c.request.method << " " << c.request.path;
        if (!c.body.is_null()) {
            EXPECT_EQ(answer->body, c.body) << c.request.method << " " << c.request.path;
        }
    }
    // Paths that merely share the base prefix are not taken; handles matches the base only at a
    // segment boundary.
    for (const std::string path :
         {"/api/adventure/partyX", "/api/adventure/parties", "/api/adventure"})
        EXPECT_FALSE(f.party.handle(httpRequest("GET", path))) << path;
    EXPECT_TRUE(Party::handles(kParty + "/x"));
    EXPECT_FALSE(Party::handles("/api/adventure/party-x"));
}

// Each refused body gets a fresh fixture, and the empty list afterwards confirms that a 400 stored
// nothing.
TEST(PartyHandoff, CreateRefusesWhatIsNotAsRequired) {
    auto with = [](Json characters) { return partyBody(kOperation, std::move(characters)); };
    Json thirteen = Json::array();
    // Thirteen distinct, valid characters, so only their count can cause the refusal.
    for (int i = 0; i < 13; ++i) thirteen.push_back(character("c" + std::to_string(i), "C"));
    const struct {
        const char* what;
        Json body;
        Headers headers;
    } cases[] = {
        {"no client header", partyBody(kOperation), {{"content-type", "application/json"}}},
        {"an origin",
         partyBody(kOperation),
         {{"x-ostrel-client", "ostrel"},
          {"origin", "http://127.0.0.1:8766"},
          {"content-type", "application/json"}}},
        {"text/plain",
         partyBody(kOperation),
         {{"x-ostrel-client", "ostrel"}, {"content-type", "text/plain"}}},
        {"no content type", partyBody(kOperation), {{"x-ostrel-client", "ostrel"}}},
        {"extra key",
         [] {
             Json b = partyBody(kOperation);
             b["x"] = 1;
             return b;
         }(),
         kOstrel},
        {"no characters", Json{{"operationId", kOperation}}, kOstrel},
        {"operationId not a UUID", partyBody("op-1"), kOstrel},
        {"operationId with a line break", partyBody(kOperation + "\n"), kOstrel},
        {"operationId a number", Json{{"operationId", 1}, {"characters", Json::array()}}, kOstrel},
        {"no character", with(Json::array()), kOstrel},
        {"thirteen characters", with(thirteen), kOstrel},
        {"a character that is a string", with(Json::array({"mira"})), kOstrel},
        {"repeated id", with(Json::array({character("a", "A"), character("a", "B")})), kOstrel},
        {"id a_b", with(Json::array({character("a_b", "A")})), kOstrel},
        {"id of 81", with(Json::array({character(std::string(81, 'a'), "A")})), kOstrel},
        {"id with a line break", with(Json::array({character("abc\n", "A")})), kOstrel},
        {"id a number", with(Json::array({{{"dravellCharacterId", 7}, {"name", "A"}}})), kOstrel},
        {"no id", with(Json::array({{{"name", "A"}}})), kOstrel},
        {"extra character key",
         with(Json::array({{{"dravellCharacterId", "a"}, {"name", "A"}, {"hp", 1}}})), kOstrel},
        {"name of controls", with(Json::array({character("a", "\x07")})), kOstrel},
        {"name a number", with(Json::array({{{"dravellCharacterId", "a"}, {"name", 1}}})), kOstrel},
        {"no name", with(Json::array({{{"dravellCharacterId", "a"}}})), kOstrel},
        {"name of 81", with(Json::array({character("a", std::string(81, 'n'))})), kOstrel},
    };
    for (const auto& c : cases) {
        PartyFixture f;
        auto answer = f.create(c.body, c.headers);
        EXPECT_EQ(answer.status, 400) << c.what;
        EXPECT_EQ(answer.body, kInvalid) << c.what;
        EXPECT_EQ(f.list().body["requests"], Json::array()) << c.what;
    }
    PartyFixture f;
    // An empty body, a non-object, unparsable JSON and null all get the same kInvalid answer.
    for (const std::string bad : {"", "[]", "{", "null"})
        EXPECT_EQ(f.send(httpRequest("POST", kParty, kOstrel, bad)).body, kInvalid) << bad;
    // The size bound is on the body's bytes.
    std::string padded = json::write(partyBody(kOperation));
    // Trailing spaces keep the JSON valid, so only the byte bound can refuse it: the length
    // becomes maxBodyBytes + 1. After pop_back it is exactly maxBodyBytes and is accepted, so the
    // bound is inclusive.
    padded += std::string(Party::maxBodyBytes + 1 - padded.size(), ' ');
    EXPECT_EQ(f.send(httpRequest("POST", kParty, kOstrel, padded)).body, kInvalid);
    padded.pop_back();
    EXPECT_EQ(f.send(httpRequest("POST", kParty, kOstrel, padded)).status, 202);
}

TEST(PartyHandoff, RoundTripWithReplaysAndPortraitsOnlyInTheList) {
    PartyFixture f;
    // "Mira  Vale" is stored cleaned as "Mira Vale". The short GIF data URL and the null portrait
    // leave no portrait in any view, while kPicture is kept.
    Json body = partyBody(
        kOperation,
        Json::array({character("mira-1", "Mira  Vale", kPicture),
                     character("tob-2", "Tob", "data:image/gif;base64,R0lG"),
                     {{"dravellCharacterId", "ann-3"}, {"name", "Ann"}, {"portrait", nullptr}}}));
    auto created = f.create(body);
    EXPECT_EQ(created.status, 202);
    EXPECT_EQ(created.body, (Json{{"operationId", kOperation}, {"status", "pending"}}));

    const Json withoutPortraits = {
        {"operationId", kOperation},
        {"status", "pending"},
        {"characters", Json::array({{{"dravellCharacterId", "mira-1"}, {"name", "Mira Vale"}},
                                    {{"dravellCharacterId", "tob-2"}, {"name", "Tob"}},
                                    {{"dravellCharacterId", "ann-3"}, {"name", "Ann"}}})}};
    Json withPortraits = withoutPortraits;
    withPortraits["characters"][0]["portrait"] = kPicture;
    // The list carries portraits and the single-operation view omits them, whichever allowed
    // headers are used.
    EXPECT_EQ(f.list().body, (Json{{"requests", Json::array({withPortraits})}}));
    EXPECT_EQ(f.list({{"origin", "http://127.0.0.1:8766"}}).body["requests"].size(), 1u);
    EXPECT_EQ(f.view(kOperation).body, withoutPortraits);
    EXPECT_EQ(f.view(kOperation, {{"origin", "http://127.0.0.1:8766"}}).body, withoutPortraits);

    // A replay, names equal once cleaned: 202 with the view while waiting.
    body["characters"][0]["name"] = " Mira \t Vale";
    // The replay differs only in whitespace that cleaning removes, so it matches the stored
    // characters.
    auto replay = f.create(body);
    EXPECT_EQ(replay.status, 202);
    EXPECT_EQ(replay.body, withoutPortraits);
    // Other characters under the same identifier: refused.
    body["characters"][1]["name"] = "Toby";
    EXPECT_EQ(f.create(body).body,
              errorBody("This operation ID was already used for different characters."));
    body["characters"][1]["name"] = "Tob";
    // A dropped portrait is part of the character: sending a valid one now is other data.
    body["characters"][1]["portrait"] = kPicture;
    EXPECT_EQ(f.create(body).status, 409);
    body["characters"][1]["portrait"] = "data:image/gif;base64,R0lG";

    // Results in another order are kept in character order.
    const std::string op = kOperation;
    // Every malformed report below gets kRefused: a duplicate id, a missing character, an outcome
    // in the wrong case or unknown, an id in another case or given as a number, or an extra key
    // per result or at the top level.
    auto refused = [&](Json list) { return f.done(op, list).body; };
    EXPECT_EQ(refused(results({{"mira-1", "added"}, {"mira-1", "added"}, {"tob-2", "added"}})),
              kRefused);
    EXPECT_EQ(refused(results({{"mira-1", "added"}, {"tob-2", "added"}})), kRefused);
    EXPECT_EQ(refused(results({{"mira-1", "added"}, {"tob-2", "Added"}, {"ann-3", "added"}})),
              kRefused);
    EXPECT_EQ(refused(results({{"mira-1", "added"}, {"tob-2", "gone"}, {"ann-3", "added"}})),
              kRefused);
    EXPECT_EQ(refused(results({{"mira-1", "added"}, {"tob-2", "added"}, {"ANN-3", "added"}})),
              kRefused);
    Json numeric = results({{"mira-1", "added"}, {"tob-2", "added"}, {"ann-3", "added"}});
    numeric[2]["dravellCharacterId"] = 3;
    EXPECT_EQ(refused(numeric), kRefused);
    Json extra = results({{"mira-1", "added"}, {"tob-2", "added"}, {"ann-3", "added"}});
    extra[0]["note"] = "x";
    EXPECT_EQ(refused(extra), kRefused);
    EXPECT_EQ(
        f.send(httpRequest("POST", kParty + "/" + op + "/done", kPage, R"({"results":[],"x":1})"))
            .body,
        kRefused);
    std::string big = json::write(
        Json{{"results", results({{"mira-1", "added"}, {"tob-2", "added"}, {"ann-3", "added"}})}});
    // As with the create bound, padding to maxResultBytes + 1 bytes leaves only the size check to
    // refuse the report.
    big += std::string(Party::maxResultBytes + 1 - big.size(), ' ');
    EXPECT_EQ(f.send(httpRequest("POST", kParty + "/" + op + "/done", kPage, big)).body, kRefused);
    // None of the refused reports changed the operation; it is still pending.
    EXPECT_EQ(f.view(op).body["status"], "pending");

    // The done view lists results in character order (mira, tob, ann), although the report below
    // sends ann first.
    Json doneView = withoutPortraits;
    doneView["status"] = "done";
    doneView["results"] =
        results({{"mira-1", "already"}, {"tob-2", "not-shared"}, {"ann-3", "dravell-offline"}});
    auto done = f.done(
        op,
        results({{"ann-3", "dravell-offline"}, {"mira-1", "already"}, {"tob-2", "not-shared"}}));
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, doneView);
    // A second report answers the first results, whatever it says.
    done = f.done(op, results({{"ann-3", "added"}, {"mira-1", "added"}, {"tob-2", "added"}}));
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, doneView);
    EXPECT_EQ(f.view(op).body, doneView);
    EXPECT_EQ(f.list().body["requests"], Json::array());  // done requests are not listed
    // A replay after the results: 200 with them.
    replay = f.create(body);
    EXPECT_EQ(replay.status, 200);
    EXPECT_EQ(replay.body, doneView);

    // The same identifier in another case is another request.
    Json upper = body;
    // An upper-case spelling of the identifier is stored as a separate operation and is accepted
    // with 202.
    upper["operationId"] = "0E7C4B0A-1F6D-4C0E-9A51-5B2F3C4D5E6F";
    EXPECT_EQ(f.create(upper).status, 202);

    // After resetLocalData the stored operation can no longer be viewed.
    f.party.resetLocalData();
    EXPECT_EQ(f.view(op).body, kNotFound);
}

// Waiting (not yet done) requests are capped at 50, and stored requests of either kind at 200,
// with the oldest evicted.
TEST(PartyHandoff, FiftyWaitAndTwoHundredAreKept) {
    PartyFixture f;
    for (std::uint64_t i = 1; i <= 50; ++i)
        ASSERT_EQ(f.create(partyBody(uuidNumber(i))).status, 202);
    auto full = f.create(partyBody(uuidNumber(51)));
    EXPECT_EQ(full.status, 409);
    EXPECT_EQ(full.body, errorBody("Fraymark has too many waiting party requests. Open the "
                                   "Fraymark GM window."));
    // A replay does not count against the limit.
    EXPECT_EQ(f.create(partyBody(uuidNumber(7))).status, 202);
    const Json outcomes = results({{"mira-1", "added"}, {"tob-2", "added"}});
    // Done ones free their place: 150 more, done one at a time, fill the store to 200.
    ASSERT_EQ(f.done(uuidNumber(2), outcomes).status, 200);
    for (std::uint64_t i = 51; i <= 199; ++i) {
        ASSERT_EQ(f.create(partyBody(uuidNumber(i))).status, 202) << i;
        ASSERT_EQ(f.done(uuidNumber(i), outcomes).status, 200);
    }
    // Number 200 brings waiting back to 50 and the store to exactly 200 (50 first ones + 149 from
    // the loop + this one), with no eviction, since number 1 is still viewable.
    ASSERT_EQ(f.create(partyBody(uuidNumber(200))).status, 202);
    EXPECT_EQ(f.view(uuidNumber(1)).status, 200);
    // 200 stored, 49 waiting (the first among them): the 201st evicts the first, waiting or not.
    ASSERT_EQ(f.done(uuidNumber(200), outcomes).status, 200);
    // Finishing 200 leaves 49 waiting; creating 201 makes 201 stored, so the oldest, number 1, is
    // evicted even though it is still waiting. That leaves 48 old waiting ones plus 201, which is
    // the 49 listed.
    ASSERT_EQ(f.create(partyBody(uuidNumber(201))).status, 202);
    EXPECT_EQ(f.view(uuidNumber(1)).body, kNotFound);
    EXPECT_EQ(f.view(uuidNumber(2)).status, 200);
    EXPECT_EQ(f.list().body["requests"].size(), 49u);
    // Its identifier is new again.
    ASSERT_EQ(f.done(uuidNumber(201), outcomes).status, 200);
    // Number 1 now takes different characters without a 409, because its record is gone. The store
    // again reaches 201 and evicts the oldest left, number 2.
    EXPECT_EQ(f.create(partyBody(uuidNumber(1), Json::array({character("x", "X")}))).status, 202);
    EXPECT_EQ(f.view(uuidNumber(2)).body, kNotFound);
}

}  // namespace
}  // namespace tolvane
