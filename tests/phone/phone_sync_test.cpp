/*
 * Exercises the phone sync and hit-point routes of PhoneSessionHost through the PhoneHostTest
 * fixture. Phones pair and post their character sheets to /mobile/sync, and the window posts
 * hit-point actions that queue changes the phone must acknowledge. The static readers hp and
 * readSync are checked directly against tables of JSON inputs. The other tests use fixture helpers
 * such as build, pair, phone, call, writeFile and fileText, then inspect host->state() and the
 * saved file. Several tests seed the state file before build so the host starts from it, and the
 * fixture's now and scheduler let the check-in write timing be checked without waiting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "phone/phone_host_fixture.hpp"

namespace tolvane {
namespace {

using testing::digestOf;
using testing::PhoneHostTest;

// Two well-formed ids that differ only in the final hex digit: X is the character most tests
// share, and Y is a second one for contrast.
const std::string X = "3f2a9c1e-0000-4000-8000-00000000000a";
const std::string Y = "3f2a9c1e-0000-4000-8000-00000000000b";
// The route answers this text with status 404 for malformed bodies, for unknown or malformed
// character paths and for changes that would overflow; range errors on a well-formed action get
// their own 400 texts instead.
constexpr const char* invalid = "This shared character or HP change is invalid.";

// hp and revision are taken as raw Json so cases can pass wrong types such as text or a Boolean.
Json sheet(const std::string& id, const std::string& name, Json hp, Json revision) {
    return Json{
        {"id", id}, {"name", name}, {"hp", std::move(hp)}, {"revision", std::move(revision)}};
}
// Returns a copy with one key replaced or added, as used to give a sheet a non-text name or an
// owner digest.
Json with(Json object, const char* key, Json value) {
    object[key] = std::move(value);
    return object;
}
// Replies always carry temp, so expected values built here include it even when it is zero.
Json hp(std::int64_t current, std::int64_t max, std::int64_t temp) {
    return Json{{"current", current}, {"max", max}, {"temp", temp}};
}

class SyncTest : public PhoneHostTest {
  public:
    // A null argument leaves its key out of the body entirely, so a call without acknowledgements
    // sends no "acknowledged" key at all rather than a null.
    testing::PhoneReply sync(const std::string& token, Json characters,
                             Json acknowledged = nullptr) {
        Json body = Json::object();
        if (!characters.is_null()) body["characters"] = std::move(characters);
        if (!acknowledged.is_null()) body["acknowledged"] = std::move(acknowledged);
        return phone("/mobile/sync", token, body.dump());
    }
    // The local flag is true, as for the window on loopback; headers let a case add origin or
    // sec-fetch-site.
    testing::PhoneReply change(const std::string& id, Json body, Headers headers = {}) {
        return call("POST", "/mobile/characters/" + id + "/hp", body.dump(), true,
                    std::move(headers));
    }
    // op is the operation id, and reusing one makes the host treat the request as a repeat.
    testing::PhoneReply damage(const std::string& id, std::int64_t amount, const std::string& op) {
        return change(id, {{"action", "damage"}, {"amount", amount}, {"operationId", op}});
    }
    // Returns the character as the host publishes it, or null when no character with that id is
    // stored, which tests use to tell whether sharing stopped.
    Json stored(const std::string& id) {
        auto s = host->state();
        auto it = s.characters.find(id);
        if (it == s.characters.end()) return nullptr;
        return PhoneSessionHost::publicCharacter(it->second);
    }
};

// The table shows the bounds: current and temp run from 0 to 100000 and max must be at least 1,
// while current may exceed max. A temp given as a fraction, text or a Boolean falls back to 0, but
// a negative or too large temp, or any bad current or max, rejects the whole value.
TEST(PhoneHP, BoundsAndTheStrictIntegerReader) {
    struct Case {
        const char* hp;
        std::optional<PhoneHP> expected;
    };
    const Case cases[] = {
        {R"({"current":10,"max":20,"temp":5})", PhoneHP{10, 20, 5}},
        {R"({"current":30,"max":20})", PhoneHP{30, 20, 0}},
        {R"({"current":0,"max":1,"temp":100000})", PhoneHP{0, 1, 100000}},
        {R"({"current":1,"max":2,"temp":2.5})", PhoneHP{1, 2, 0}},
        {R"({"current":1,"max":2,"temp":"2"})", PhoneHP{1, 2, 0}},
        {R"({"current":1,"max":2,"temp":true})", PhoneHP{1, 2, 0}},
        {R"({"current":1,"max":2,"temp":-1})", std::nullopt},
        {R"({"current":1,"max":2,"temp":100001})", std::nullopt},
        {R"({"current":1,"max":0})", std::nullopt},
        {R"({"current":100001,"max":2})", std::nullopt},
        {R"({"current":-1,"max":2})", std::nullopt},
        {R"({"current":1.0,"max":2e0})", PhoneHP{1, 2, 0}},
        {R"({"current":true,"max":2})", std::nullopt},
        {R"({"current":"1","max":2})", std::nullopt},
        {R"({"max":2})", std::nullopt},
        {"[1,2,0]", std::nullopt},
    };
    // For example, {"current":30,"max":20} reads as 30/20/0: the absent temp becomes 0 and a
    // current above max is kept.
    for (const auto& c : cases) {
        Json value = json::parse(c.hp).value();
        EXPECT_EQ(PhoneSessionHost::hp(&value), c.expected) << c.hp;
    }
    // A null pointer, as for a missing key, reads as no hit points.
    EXPECT_EQ(PhoneSessionHost::hp(nullptr), std::nullopt);
}

// Bodies as a phone's own JSON writer might send them: a key given twice in one object counts
// with its last value, at every level, even when that value is invalid; whole-valued numbers
// written with a fraction or an exponent are integers.
TEST(SyncBody, RepeatedKeysCountWithTheirLastValueAndIntegralFloatsAreIntegers) {
    // An entry's fields other than those a case repeats after them.
    const std::string ok = R"({"id":"3f2a9c1e0000400a","name":"A","hp":{"current":1,"max":2})";
    const std::string rev = R"(,"revision":1)";
    // Closes the entry, which ok leaves open, wraps it in a one-element characters list, and then
    // appends rest so a case can repeat a top-level key after the list.
    auto body = [](const std::string& entry, const std::string& rest = "") {
        return R"({"characters":[)" + entry + "}]" + rest + "}";
    };
    // The expected line for ok plus rev when the entry survives.
    const std::string kept = "3f2a9c1e0000400a A 1/2/0 1";
    struct Case {
        std::string body;
        std::vector<std::string> acknowledged;
        std::vector<std::string> kept;  // "id name current/max/temp revision"
    };
    // The first two cases show that a later characters key wins even when it is not a list, and
    // the third that an earlier 7 is overridden by a later list. For acknowledged, a final list
    // holding a non-string yields nothing, while an earlier non-list is overridden by a later
    // list.
    const Case cases[] = {
        {body(ok + rev, R"(,"characters":[])"), {}, {}},
        {body(ok + rev, R"(,"characters":5)"), {}, {}},
        {R"({"characters":7,"characters":[)" + ok + rev + "}]}", {}, {kept}},
        {body(ok + rev, R"(,"acknowledged":["a"],"acknowledged":["b",1])"), {}, {kept}},
        {body(ok + rev, R"(,"acknowledged":{},"acknowledged":["b"])"), {"b"}, {kept}},
        {body(ok + R"(,"id":"not hex")" + rev), {}, {}},
        {body(R"({"id":"nothex","name":"A","id":"3f2a9c1e0000400b","hp":{"current":1,"max":2})" +
              rev),
         {},
         {"3f2a9c1e0000400b A 1/2/0 1"}},
        {body(ok + R"(,"name":"")" + rev), {}, {}},
        {body(ok + rev + R"(,"revision":0.5)"), {}, {}},
        {body(ok + R"(,"revision":0,"revision":3.0)"), {}, {"3f2a9c1e0000400a A 1/2/0 3"}},
        {body(ok + R"(,"hp":{"current":3,"max":4},"hp":[])" + rev), {}, {}},
        {body(ok + R"(,"hp":{"current":3,"current":"3","max":4})" + rev), {}, {}},
        {body(ok + R"(,"hp":{"current":3,"max":4,"temp":-1,"temp":2e0})" + rev),
         {},
         {"3f2a9c1e0000400a A 3/4/2 1"}},
        {body(ok + R"(,"hp":{"current":3,"max":4,"temp":2,"temp":-1})" + rev), {}, {}},
        {body(ok + R"(,"hp":{"current":3.0,"max":40e-1,"temp":-0.0},"revision":1e1)"),
         {},
         {"3f2a9c1e0000400a A 3/4/0 10"}},
        {body(ok + R"(,"hp":{"current":3.5,"max":4})" + rev), {}, {}},
    };
    for (const auto& c : cases) {
        // readSync works on the raw text and needs no host.
        auto read = PhoneSessionHost::readSync(c.body);
        std::vector<std::string> got;
        for (const auto& e : read.characters) {
            // Rendered in the same form as Case::kept, so one vector comparison checks the order,
            // the count and every field.
            got.push_back(e.id + " " + e.name + " " + std::to_string(e.hp.current) + "/" +
                          std::to_string(e.hp.max) + "/" + std::to_string(e.hp.temp) + " " +
                          std::to_string(e.revision));
        }
        EXPECT_EQ(read.acknowledged, c.acknowledged) << c.body;
        EXPECT_EQ(got, c.kept) << c.body;
    }
}

TEST_F(SyncTest, UnknownPhonesAreToldTheirConnectionWasRemoved) {
    build();
    // The first request goes through call with no token argument, and the second presents a token
    // that was never paired; both get 401 with the same text.
    for (const auto& reply :
         {call("POST", "/mobile/sync", "{}", false), sync("nobody", Json::array())}) {
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.error(), "This Fraymark connection was removed.");
    }
}

TEST_F(SyncTest, SharedCharactersComeBackWithThePresentedTokenAsOwner) {
    build();
    const std::string token = pair();
    auto reply = sync(token, {sheet(X, "Brienne", hp(10, 20, 5), 1)});
    ASSERT_EQ(reply.status, 200);
    Json expected = sheet(X, "Brienne", hp(10, 20, 5), 1);
    expected["owner"] = token;
    // changes is an empty array because nothing has been queued yet.
    EXPECT_EQ(reply.body, Json({{"changes", Json::array()}, {"characters", {expected}}}));
    // State keeps only the token's digest, and the next line checks that the token's text appears
    // nowhere in the saved file.
    EXPECT_EQ(host->state().characters.at(X).owner, digestOf(token));
    EXPECT_EQ(fileText().find(token), std::string::npos);
}

TEST_F(SyncTest, InvalidEntriesAreSkippedAndStopSharing) {
    build();
    const std::string token = pair();
    std::string emoji80;
    // Each four-byte sequence counts as one character, so these 80 characters, 320 bytes long, are
    // kept while 81 ASCII letters are not: the name limit counts characters, not bytes.
    for (int i = 0; i < 80; ++i) emoji80 += "\xF0\x9F\x90\x89";
    struct Case {
        const char* what;
        Json entry;
        bool kept;
    };
    // A revision must be a whole number from 1 to 2^53 - 1: 2.0 passes, while 2^53, 1e300, text
    // and a Boolean fail. X cut to 15 characters fails, whereas the 16-character prefix used in a
    // later test is kept.
    const Case cases[] = {
        {"80 characters of four bytes", sheet(X, emoji80, hp(1, 2, 0), 1), true},
        {"81 characters", sheet(X, std::string(81, 'a'), hp(1, 2, 0), 1), false},
        {"empty name", sheet(X, "", hp(1, 2, 0), 1), false},
        {"name not text", with(sheet(X, "", hp(1, 2, 0), 1), "name", 5), false},
        {"id of 15", sheet(X.substr(0, 15), "A", hp(1, 2, 0), 1), false},
        {"id with g", sheet("g" + X, "A", hp(1, 2, 0), 1), false},
        {"id with a line feed", sheet(X + "\n", "A", hp(1, 2, 0), 1), false},
        {"revision 0", sheet(X, "A", hp(1, 2, 0), 0), false},
        {"revision 2^53 - 1", sheet(X, "A", hp(1, 2, 0), 9007199254740991), true},
        {"revision 2^53", sheet(X, "A", hp(1, 2, 0), 9007199254740992.0), false},
        {"revision past 64 bits", sheet(X, "A", hp(1, 2, 0), 1e300), false},
        {"revision as text", sheet(X, "A", hp(1, 2, 0), "5"), false},
        {"revision as Boolean", sheet(X, "A", hp(1, 2, 0), true), false},
        {"revision 2.0", sheet(X, "A", hp(1, 2, 0), 2.0), true},
        {"hit points out of bounds", sheet(X, "A", hp(1, 0, 0), 1), false},
    };
    for (const auto& c : cases) {
        // Shared first, then sent again as the case: an invalid entry stops the sharing.
        ASSERT_EQ(sync(token, {sheet(X, "Brienne", hp(1, 2, 0), 1)}).status, 200);
        // The list replaces everything the phone shares, so an entry that is skipped leaves the
        // phone sharing nothing and X leaves state.
        auto reply = sync(token, {c.entry});
        EXPECT_EQ(reply.body["characters"].size(), c.kept ? 1u : 0u) << c.what;
        EXPECT_EQ(stored(X).is_null(), !c.kept) << c.what;
        // Clears sharing so the next case starts again from the shared Brienne sheet.
        sync(token, Json::array());
    }
    // A list holding anything but objects counts as empty.
    sync(token, {sheet(X, "Brienne", hp(1, 2, 0), 1)});
    // The valid Y entry is dropped as well, because the 7 makes the whole list count as empty, and
    // X, shared before, is removed.
    EXPECT_TRUE(sync(token, {sheet(Y, "Bo", hp(1, 2, 0), 1), 7}).body["characters"].empty());
    EXPECT_TRUE(stored(X).is_null());
}

TEST_F(SyncTest, EmptySyncStopsSharingAndDropsJobs) {
    const std::string d = digestOf("token-a");
    // In the seeded state, token-a's digest owns X and Y and has one change queued for X. There is
    // a job for each of its characters, one job for another token's X, and an epoch for token-a's
    // X.
    writeFile(Json{
        {"pairingCode", "111111"},
        {"tokens", {{d, "Ana"}}},
        {"characters",
         {{X, with(sheet(X, "Brienne", hp(10, 20, 5), 3), "owner", d)},
          {Y, with(sheet(Y, "Bo", hp(1, 2, 0), 1), "owner", d)}}},
        {"changes",
         {{d,
           {{{"operationId", "op"}, {"characterId", X}, {"hp", hp(10, 20, 5)}, {"revision", 3}}}}}},
        {"processedOperations", {"op"}},
        {"generationJobs",
         {{"jx", {{"owner", d}, {"characterId", X}, {"createdAt", 1}}},
          {"jy", {{"owner", d}, {"characterId", Y}, {"createdAt", 1}}},
          {"other", {{"owner", digestOf("token-b")}, {"characterId", X}, {"createdAt", 1}}}}},
        {"generationEpochs", {{d + ":" + X, 4}}}}
                  .dump());
    build();
    // Sharing only Y stops X: X leaves state together with token-a's job jx, while jy and the
    // other owner's job stay.
    auto reply = sync("token-a", {sheet(Y, "Bo", hp(1, 2, 0), 1)});
    ASSERT_EQ(reply.status, 200);
    // The queued change outlives the character; only an acknowledgement removes it.
    EXPECT_EQ(reply.body["changes"].size(), 1u);
    auto s = host->state();
    EXPECT_FALSE(s.characters.count(X));
    // No portrait start is on its way, so no epoch is kept, not even the loaded one.
    EXPECT_TRUE(s.generationEpochs->empty());
    EXPECT_EQ(s.generationJobs->size(), 2u);
    EXPECT_FALSE(s.generationJobs->count("jx"));

    // An empty body, with no characters key, is treated like an empty list and stops all sharing.
    reply = phone("/mobile/sync", "token-a", "");
    ASSERT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body["characters"].empty());
    EXPECT_EQ(reply.body["changes"].size(), 1u);
    s = host->state();
    EXPECT_TRUE(s.characters.empty());
    EXPECT_TRUE(s.generationEpochs->empty());
    // Only the other token's job remains; jy went with Y.
    EXPECT_EQ(*s.generationJobs,
              (std::map<std::string, PhoneGenerationJob>{{"other", {digestOf("token-b"), X, 1}}}));
    // The saved file equals state, so this sync was written at once.
    EXPECT_EQ(PhoneState::decode(fileText()), s);
}

TEST_F(SyncTest, AContestedIdIsRefusedUntilItsOwnerUnpairs) {
    build();
    const std::string ana = pair("Ana");
    const std::string bo = pair("Bo");
    sync(ana, {sheet(X, "Brienne", hp(10, 20, 5), 1)});
    // Both X entries are refused and listed once each in order, while Y is kept; X stays with its
    // first owner.
    auto refused = sync(bo, {sheet(X, "Stolen", hp(1, 2, 0), 9), sheet(Y, "Bo", hp(1, 2, 0), 1),
                             sheet(X, "Again", hp(1, 2, 0), 9)});
    EXPECT_EQ(refused.body["refused"], Json({X, X}));
    EXPECT_EQ(refused.body["characters"].size(), 1u);
    EXPECT_EQ(stored(X)["name"], "Brienne");
    // The owner's own sync of X gets no refused key at all, rather than an empty list.
    EXPECT_FALSE(sync(ana, {sheet(X, "Brienne", hp(10, 20, 5), 1)}).body.contains("refused"));

    // Once the owner unpairs, the id is free and the other phone takes it over.
    ASSERT_EQ(phone("/mobile/unpair", ana).status, 200);
    auto taken = sync(bo, {sheet(X, "Taken", hp(1, 2, 0), 1), sheet(Y, "Bo", hp(1, 2, 0), 1)});
    EXPECT_FALSE(taken.body.contains("refused"));
    EXPECT_EQ(host->state().characters.at(X).owner, digestOf(bo));
}

TEST_F(SyncTest, AnUnpairedOwnersCharacterIsTakenOverAtAnyRevision) {
    const std::string gone = digestOf("gone");
    writeFile(Json{{"pairingCode", "111111"},
                   {"tokens", {{digestOf("token-b"), "Bo"}}},
                   {"characters", {{X, with(sheet(X, "Old", hp(1, 2, 0), 50), "owner", gone)}}},
                   {"changes", Json::object()},
                   {"processedOperations", Json::array()}}
                  .dump());
    // The seeded owner digest has no entry in tokens, so the character is taken even though the
    // sent revision 2 is below the stored 50, and the stored revision becomes 2.
    build();
    sync("token-b", {sheet(X, "New", hp(3, 4, 0), 2)});
    auto s = host->state();
    EXPECT_EQ(s.characters.at(X).owner, digestOf("token-b"));
    EXPECT_EQ(s.characters.at(X).revision, 2);
}

TEST_F(SyncTest, TheGameMastersChangeWinsUntilThePhoneCatchesUp) {
    build();
    const std::string token = pair();
    sync(token, {sheet(X, "Brienne", hp(10, 20, 5), 4)});
    auto changed = damage(X, 7, "op-1");
    ASSERT_EQ(changed.status, 200);
    // Damage 7 on 10 current with 5 temp: temp absorbs 5 and drops to 0, current falls by the
    // other 2 to 8, and the revision goes from 4 to 5.
    EXPECT_EQ(changed.body["character"], sheet(X, "Brienne", hp(8, 20, 0), 5));

    // A sync still at revision 4 keeps the game master's hit points and gets the change.
    auto behind = sync(token, {sheet(X, "Brienne", hp(10, 20, 5), 4)});
    // The stale hit points sent at revision 4 are ignored, and the reply carries the stored ones
    // with revision 5.
    EXPECT_EQ(behind.body["characters"][0]["hp"], hp(8, 20, 0));
    EXPECT_EQ(behind.body["characters"][0]["revision"], 5);
    EXPECT_EQ(behind.body["changes"], Json({{{"operationId", "op-1"},
                                             {"characterId", X},
                                             {"hp", hp(8, 20, 0)},
                                             {"revision", 5}}}));
    // An unknown acknowledgement changes nothing; the known one empties the queue.
    EXPECT_EQ(sync(token, {sheet(X, "Brienne", hp(8, 20, 0), 5)}, {"op-9"}).body["changes"].size(),
              1u);
    // A list holding a non-string is ignored whole, so op-1 next to 7 does not clear the queue.
    EXPECT_EQ(
        sync(token, {sheet(X, "Brienne", hp(8, 20, 0), 5)}, {"op-1", 7}).body["changes"].size(),
        1u);
    // op-9 is skipped, op-1 empties the queue, and because the phone is now at revision 5 its 9
    // current replaces the stored 8.
    auto caught = sync(token, {sheet(X, "Brienne", hp(9, 20, 0), 5)}, {"op-9", "op-1"});
    EXPECT_TRUE(caught.body["changes"].empty());
    EXPECT_EQ(stored(X)["hp"], hp(9, 20, 0));
}

TEST_F(SyncTest, HitPointActions) {
    build();
    const std::string token = pair();
    struct Case {
        Json before;
        const char* action;
        std::int64_t amount;
        int status;
        Json after;  // hit points, or the error text
    };
    // Damage 3 on temp 5 only lowers temp to 2, and damage 100 stops current at 0. Damage on a
    // current above max subtracts from it (30 to 25), while heal caps at max and even heal 0
    // brings 30 down to 20. "current" sets current up to max, so 21 is refused; "temp" replaces
    // temp; action names are case-sensitive.
    const Case cases[] = {
        {hp(10, 20, 5), "damage", 7, 200, hp(8, 20, 0)},
        {hp(10, 20, 5), "damage", 3, 200, hp(10, 20, 2)},
        {hp(5, 20, 3), "damage", 100, 200, hp(0, 20, 0)},
        {hp(30, 20, 0), "damage", 5, 200, hp(25, 20, 0)},
        {hp(18, 20, 0), "heal", 5, 200, hp(20, 20, 0)},
        {hp(30, 20, 0), "heal", 0, 200, hp(20, 20, 0)},
        {hp(10, 20, 0), "current", 20, 200, hp(20, 20, 0)},
        {hp(10, 20, 0), "current", 21, 400, "Current HP cannot exceed maximum HP."},
        {hp(10, 20, 5), "temp", 3, 200, hp(10, 20, 3)},
        {hp(10, 20, 5), "Damage", 3, 400, "Unsupported HP change."},
    };
    int op = 0;
    for (const auto& c : cases) {
        // Each case resyncs at revision 1, so a successful change always yields revision 2.
        sync(token, {sheet(X, "Brienne", c.before, 1)});
        const std::string id = "op-" + std::to_string(++op);
        auto reply = change(X, {{"action", c.action}, {"amount", c.amount}, {"operationId", id}});
        EXPECT_EQ(reply.status, c.status) << c.action << " " << c.amount;
        if (c.status == 200) {
            EXPECT_EQ(reply.body["character"], sheet(X, "Brienne", c.after, 2)) << c.action;
            // The change queued for this phone carries the same hit points as the reply.
            EXPECT_EQ(host->state().changes.at(digestOf(token)).back().hp,
                      *PhoneSessionHost::hp(&c.after));
        } else {
            EXPECT_EQ(reply.error(), c.after) << c.action;
            EXPECT_EQ(stored(X)["revision"], 1);
            // A refused change does not use up its operation id.
            EXPECT_EQ(damage(X, 1, id).status, 200);
        }
        // Acknowledging the operation keeps the queue from growing across cases.
        sync(token, Json::array(), {id});
    }
}

TEST_F(SyncTest, HitPointChecksAnswerOneRefusal) {
    build();
    const std::string token = pair();
    sync(token, {sheet(X, "Brienne", hp(10, 20, 5), 1)});
    // Each body is wrong in one way: the amount as text, a fraction, a Boolean, negative, above
    // 100000 or far past 64 bits; the action not text; the operationId missing or not text; or the
    // body not JSON at all.
    const std::string bodies[] = {
        R"({"action":"damage","amount":"5","operationId":"o"})",
        R"({"action":"damage","amount":2.5,"operationId":"o"})",
        R"({"action":"damage","amount":true,"operationId":"o"})",
        R"({"action":"damage","amount":-1,"operationId":"o"})",
        R"({"action":"damage","amount":100001,"operationId":"o"})",
        R"({"action":"damage","amount":1e300,"operationId":"o"})",
        R"({"action":7,"amount":1,"operationId":"o"})",
        R"({"action":"x","amount":1})",
        R"({"action":"damage","amount":1,"operationId":5})",
        "not json",
    };
    for (const auto& body : bodies) {
        auto reply = call("POST", "/mobile/characters/" + X + "/hp", body);
        EXPECT_EQ(reply.status, 404) << body;
        EXPECT_EQ(reply.error(), invalid) << body;
    }
    // The character is looked for first, whatever the body.
    const std::string paths[] = {"/mobile/characters/" + Y + "/hp", "/mobile/characters/hp",
                                 "/mobile/characters//hp", "/mobile/characters/" + X + "%2D/hp",
                                 "/mobile/characters/" + X + "/x/hp"};
    for (const auto& path : paths) {
        // The action "x" would otherwise get "Unsupported HP change.", so the shared refusal shows
        // that the path fails before the body is read.
        auto reply = call("POST", path, R"({"action":"x","amount":1,"operationId":"o"})");
        EXPECT_EQ(reply.error(), invalid) << path;
    }
    EXPECT_EQ(stored(X)["revision"], 1);
    // No refused request records its operation id.
    EXPECT_TRUE(host->state().processedOperations.empty());
}

TEST_F(SyncTest, ARepeatedOperationIsAnsweredUnchangedAndWritesNothing) {
    build();
    const std::string token = pair();
    sync(token, {sheet(X, "Brienne", hp(10, 20, 5), 1)});
    auto first = damage(X, 7, "op-1");
    // Once the file is removed, any write would show as the file reappearing.
    std::filesystem::remove(file());
    auto second = damage(X, 7, "op-1");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, first.body);
    // The repeat returns the first reply unchanged and does not recreate the file, and the queue
    // still holds the single change.
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(host->state().changes.at(digestOf(token)).size(), 1u);
}

TEST_F(SyncTest, OnlyTheLastFiveThousandOperationsAreRemembered) {
    const std::string d = digestOf("token-a");
    Json processed = Json::array();
    for (int i = 0; i < 5000; ++i) processed.push_back("op-" + std::to_string(i));
    writeFile(Json{{"pairingCode", "111111"},
                   {"tokens", {{d, "Ana"}}},
                   {"characters", {{X, with(sheet(X, "Brienne", hp(10, 20, 5), 1), "owner", d)}}},
                   {"changes", Json::object()},
                   {"processedOperations", processed}}
                  .dump());
    build();
    // op-0 is among the remembered ids, so the damage is not applied and the revision stays 1.
    EXPECT_EQ(damage(X, 1, "op-0").body["character"]["revision"], 1);  // remembered
    EXPECT_EQ(damage(X, 1, "op-new").body["character"]["revision"], 2);
    auto s = host->state();
    // Adding op-new to a full list of 5000 drops the oldest, op-0, so op-1 is now at the front.
    EXPECT_EQ(s.processedOperations.size(), 5000u);
    EXPECT_EQ(s.processedOperations.front(), "op-1");
    // op-0 is now unknown and applied again, which pushes out op-1; op-2 is still remembered, so
    // the revision stays 3.
    EXPECT_EQ(damage(X, 1, "op-0").body["character"]["revision"], 3);  // pushed out: applied again
    EXPECT_EQ(damage(X, 1, "op-2").body["character"]["revision"], 3);
}

TEST_F(SyncTest, ChangesThatWouldOverflowAreRefusedAndChangeNothing) {
    const std::string d = digestOf("token-a");
    auto owned = [&](Json points, Json revision) {
        return with(sheet(X, "Brienne", std::move(points), std::move(revision)), "owner", d);
    };
    struct Case {
        const char* what;
        Json character;
        const char* action;
    };
    // Each seeded character sits at an edge of its range: a revision of 2^53 - 1 or of the 64-bit
    // maximum, a current at the 64-bit maximum, or a temp at the 64-bit minimum.
    const Case cases[] = {
        {"revision at 2^53 - 1", owned(hp(10, 20, 0), 9007199254740991), "damage"},
        {"revision at the 64-bit limit", owned(hp(10, 20, 0), 9223372036854775807), "heal"},
        {"current near the limit", owned(hp(9223372036854775807, 9223372036854775807, 0), 1),
         "heal"},
        {"temp near the lower limit", owned(hp(5, 20, -9223372036854775807 - 1), 1), "damage"},
    };
    for (const auto& c : cases) {
        writeFile(Json{{"pairingCode", "111111"},
                       {"tokens", {{d, "Ana"}}},
                       {"characters", {{X, c.character}}},
                       {"changes", Json::object()},
                       {"processedOperations", Json::array()}}
                      .dump());
        // Each case rebuilds the host from a freshly written file, so no case sees another's
        // state.
        build();
        const std::string before = fileText();
        auto reply = change(X, {{"action", c.action}, {"amount", 1}, {"operationId", "op"}});
        EXPECT_EQ(reply.status, 404) << c.what;
        EXPECT_EQ(reply.error(), invalid) << c.what;
        // Byte-equal file text shows that a refused change writes nothing.
        EXPECT_EQ(fileText(), before) << c.what;
        EXPECT_TRUE(host->state().processedOperations.empty()) << c.what;
    }
}

TEST_F(SyncTest, HitPointRouteIsForTheWindowOnLoopbackOnly) {
    build();
    const std::string token = pair();
    sync(token, {sheet(X, "Brienne", hp(10, 20, 5), 1)});
    const Json body{{"action", "damage"}, {"amount", 1}, {"operationId", "op"}};
    struct Case {
        bool local;
        Headers headers;
        bool applied;
    };
    // A request that is not local is refused, and so is a local one with a foreign or "null"
    // origin or with cross-site or same-site fetch metadata, even next to a loopback origin. The
    // origin is compared without regard to case, and same-origin metadata or no headers at all are
    // accepted. The refusal is a plain 404 "Not found." rather than the shared hit-point text.
    const Case cases[] = {
        {false, {}, false},
        {true, {{"origin", "http://evil.example"}}, false},
        {true, {{"origin", "null"}}, false},
        {true, {{"sec-fetch-site", "cross-site"}}, false},
        {true, {{"sec-fetch-site", "Same-Site"}, {"origin", "http://127.0.0.1:8766"}}, false},
        {true, {{"origin", "HTTP://LOCALHOST:8766"}}, true},
        {true, {{"sec-fetch-site", "same-origin"}}, true},
        {true, {}, true},
    };
    int op = 0;
    for (const auto& c : cases) {
        Json sent = body;
        sent["operationId"] = "op-" + std::to_string(++op);
        // Reading the revision before each request lets every case check its own increment.
        const std::int64_t revision = stored(X)["revision"];
        auto reply =
            call("POST", "/mobile/characters/" + X + "/hp", sent.dump(), c.local, c.headers);
        if (c.applied) {
            EXPECT_EQ(reply.status, 200) << op;
            EXPECT_EQ(stored(X)["revision"], revision + 1) << op;
        } else {
            EXPECT_EQ(reply.status, 404) << op;
            EXPECT_EQ(reply.error(), "Not found.") << op;
            EXPECT_EQ(stored(X)["revision"], revision) << op;
        }
    }
}

// What tells a rewrite of the file apart from no write: the rename brings a new inode.
struct FileMark {
    // A rename gives the file a new inode, so a rewrite shows up here even when the content is
    // unchanged.
    ino_t inode = 0;
    // The modification time is compared to the nanosecond.
    timespec modified{};
    std::string bytes;
    // Marks are equal only when inode, time and content all match, so any rewrite makes them
    // differ.
    bool operator==(const FileMark& other) const {
        return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec && bytes == other.bytes;
    }
};

TEST_F(SyncTest, ASteadySyncWritesNothingAndItsCheckInFollowsWithinAMinute) {
    build();
    const std::string token = pair();
    const std::string d = digestOf(token);
    auto mark = [&] {
        struct stat st {};
        // If the file is missing, stat fails and so does the test.
        EXPECT_EQ(::stat(file().c_str(), &st), 0);
        return FileMark{st.st_ino, st.st_mtim, fileText()};
    };
    // Reads this phone's check-in from the saved file rather than from memory, to tell a saved
    // value from a pending one.
    auto savedCheckIn = [&] { return PhoneState::decode(fileText())->checkIns->at(d); };
    const Json sheets = {sheet(X, "Brienne", hp(10, 20, 5), 3)};
    ASSERT_EQ(sync(token, sheets).status, 200);
    // The heal queues a change, and the next sync acknowledges it, so both of these requests
    // write.
    ASSERT_EQ(change(X, {{"action", "heal"}, {"amount", 1}, {"operationId", "op"}}).status, 200);
    ASSERT_EQ(sync(token, sheets, {"op"}).status, 200);  // acknowledged: a change
    const FileMark before = mark();
    const double written = savedCheckIn();
    // The pairing armed the write of check-ins; the saves since carried them, so it writes
    // nothing.
    ASSERT_EQ(scheduler.pending(), 1u);
    // Running the pending write leaves the file mark unchanged.
    scheduler.run();
    EXPECT_EQ(mark(), before);

    // Syncs that bring nothing new: a copy older than the game master's change, the stored
    // copy itself, acknowledgements of a change no longer queued or of an unknown one.
    const Json steady[] = {
        Json{{"characters", sheets}},
        Json{{"characters", {sheet(X, "Brienne", hp(11, 20, 5), 4)}}, {"acknowledged", {"op"}}},
        Json{{"characters", {sheet(X, "Brienne", hp(11, 20, 5), 4)}}, {"acknowledged", {"x"}}},
    };
    for (const auto& body : steady) {
        now += 5000;
        // Each steady sync advances the clock by 5000, yet the file keeps its mark.
        ASSERT_EQ(phone("/mobile/sync", token, body.dump()).status, 200) << body;
        EXPECT_EQ(mark(), before) << body;
        // now counts milliseconds and check-ins are kept in seconds, so 5000 more milliseconds
        // shows as 5 more seconds.
        EXPECT_EQ(host->state().checkIns->at(d), static_cast<double>(now) / 1000.0);
    }
    // One write of check-ins is armed, to run within the interval.
    ASSERT_EQ(scheduler.pending(), 1u);
    // delayOf(0) is the delay of the one pending task.
    EXPECT_LE(scheduler.delayOf(0), PhoneSessionHost::checkInWriteIntervalMs);
    // Until that task runs, the file still holds the check-in from before the steady syncs.
    EXPECT_EQ(savedCheckIn(), written);
    scheduler.run();
    EXPECT_EQ(savedCheckIn(), static_cast<double>(now) / 1000.0);
    EXPECT_EQ(PhoneState::decode(fileText()), host->state());

    // A sync that changes something writes at once and takes its check-in along.
    now += 5000;
    // Current 9 sent at the stored revision 4 replaces the stored 11, so this sync writes at once.
    ASSERT_EQ(sync(token, {sheet(X, "Brienne", hp(9, 20, 5), 4)}).status, 200);
    EXPECT_EQ(PhoneState::decode(fileText()), host->state());
    const FileMark changed = mark();
    // The pending check-in write then finds nothing to add, because that save already carried the
    // check-in.
    scheduler.runAll();
    EXPECT_EQ(mark(), changed);
}

TEST_F(SyncTest, CharacterIdsAreAsLongAsTheConditionsAccept) {
    build();
    const std::string token = pair();
    // An id of characterIdLimit copies of 'a', the longest that is accepted.
    const std::string longest(PhoneSessionHost::characterIdLimit, 'a');
    struct Case {
        std::string id;
        bool kept;
    };
    // The 16-character prefix of X is kept; an id one past the limit and one of a mebibyte are
    // skipped.
    const Case cases[] = {
        {X.substr(0, 16), true},
        {longest, true},
        {longest + "b", false},
        {std::string(1 << 20, 'c'), false},
    };
    for (const auto& c : cases) {
        auto reply = sync(token, {sheet(c.id, "A", hp(1, 2, 0), 1)});
        EXPECT_EQ(reply.body["characters"].size(), c.kept ? 1u : 0u) << c.id.size();
        EXPECT_EQ(host->state().characters.count(c.id), c.kept ? 1u : 0u) << c.id.size();
    }
    // The longest id that a phone may share is one that the window can report conditions for.
    ASSERT_EQ(sync(token, {sheet(longest, "A", hp(1, 2, 0), 1)}).status, 200);
    auto reported =
        call("POST", "/mobile/conditions",
             Json{{"characters", {{{"id", longest}, {"concentration", Json::object()}}}}}.dump(),
             true, {{"origin", "http://127.0.0.1:8766"}});
    // The conditions route accepts the longest id a phone may share and reports one character.
    EXPECT_EQ(reported.body, Json({{"characters", 1}}));
}

// Sharing many characters and then none, again and again, leaves the file as small as it
// started: an epoch is kept only while a portrait start for it is on its way.
TEST_F(SyncTest, SharingRoundsLeaveTheFileBounded) {
    build();
    const std::string token = pair();
    // Sharing and then clearing once sets the baseline size that each round must return to.
    share(token, {X});
    share(token, {});
    const std::size_t empty = fileText().size();
    for (int round = 0; round < 20; ++round) {
        Json sheets = Json::array();
        for (std::size_t i = 0; i < PhoneSessionHost::charactersPerPhone; ++i) {
            char id[40];
            // Round and index make every id unique across rounds; round 3, index 7 gives
            // "3f2a9c1e-0000-4000-0003-000000000007".
            std::snprintf(id, sizeof id, "3f2a9c1e-0000-4000-%04d-%012zu", round, i);
            sheets.push_back(sheet(id, "A", hp(1, 2, 0), 1));
        }
        // A list of exactly charactersPerPhone entries is kept whole.
        ASSERT_EQ(sync(token, sheets).body["characters"].size(),
                  PhoneSessionHost::charactersPerPhone);
        ASSERT_EQ(sync(token, Json::array()).status, 200);
        auto saved = PhoneState::decode(fileText());
        ASSERT_TRUE(saved);
        EXPECT_TRUE(saved->characters.empty());
        EXPECT_TRUE(saved->generationEpochs->empty()) << round;
        // The same size after every round shows that nothing from earlier rounds builds up in the
        // file.
        EXPECT_EQ(fileText().size(), empty) << round;
    }
}

}  // namespace
}  // namespace tolvane
