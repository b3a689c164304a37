/*
 * Tests how the player view host takes updates: the answers and limits of publish and receiveRoll,
 * and the static sanitize, kind, validHP, validHealth, combatant and cleanRoll functions that
 * decide what a player's device may see. Tests on the Publish fixture build bodies with the
 * PlayerViewFixture helpers, then check the status, the whole error body, and the held state, roll
 * and revision afterwards. The PlayerViewSanitize and PlayerViewRoll tests call the static
 * functions directly on JSON values. Most refusals must leave the held state alone. The monster
 * hit-point refusal is the exception: it drops the held state and the roll and moves the revision
 * on.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "player_view_fixture.hpp"

namespace tolvane {
namespace {

using Host = FraymarkPlayerViewHost;
using testing::PlayerViewFixture;

// Answers are compared whole, so both the code and the error text of each refusal must match these
// values exactly.
const Json badRequest{{"code", "bad-request"},
                      {"error", "The player display update is not valid."}};
const Json tooMany{{"code", "too-many-combatants"},
                   {"error", "The player display holds at most 200 combatants."}};
const Json narration{{"code", "narration-not-allowed"},
                     {"error",
                      "Narration is shown on the computer player window only, not on phones or "
                      "tablets."}};
const Json monsterHp{{"code", "monster-hp"},
                     {"error", "A monster arrived with hit-point numbers. Update Fraymark."}};

// Pads a JSON text with trailing white space to exactly `size` bytes.
std::string padded(std::string text, std::size_t size) {
    // resize also cuts text longer than size, so callers pass a body shorter than the limit and
    // let the spaces make up the rest.
    text.resize(size, ' ');
    return text;
}

// Mixing the fixture into the test class gives each test direct use of host, now and the body
// builders.
class Publish : public ::testing::Test, public PlayerViewFixture {};

TEST_F(Publish, BodyLimitsAreCheckedBeforeParsing) {
    const std::string small = body(Json::array({entry("a", "character")}));
    // Trailing spaces keep the body valid JSON, so between the two calls only the length changes.
    // At the limit the publish succeeds; one byte over, it gets 413.
    EXPECT_EQ(host.publish(padded(small, Host::publishBodyBytes)).status, 200);
    const auto over = host.publish(padded(small, Host::publishBodyBytes + 1));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, (Json{{"code", "too-large"}}));
    // Not even looked at: an over-long body that is not JSON gets the same answer.
    EXPECT_EQ(host.publish(std::string(Host::publishBodyBytes + 1, 'x')).status, 413);

    EXPECT_EQ(host.receiveRoll(padded(rollBody(), Host::rollBodyBytes)).status, 200);
    // This roll uses an id other than the one just accepted.
    const auto rollOver =
        host.receiveRoll(padded(rollBody("aaaaaaaaaaaaaaaa"), Host::rollBodyBytes + 1));
    EXPECT_EQ(rollOver.status, 413);
    EXPECT_EQ(rollOver.body, (Json{{"code", "too-large"}}));
}

// Each refusal gets 400 and its own code, checked in a fixed order. A wrong shape or type comes
// first; next more than 200 entries in either the roster or the order; then any top-level
// "narration" key, even null; and last hit-point numbers on a monster. The two "wins over" cases
// check that order.
TEST_F(Publish, RefusalsAnswerInOrderAndChangeNothing) {
    const Json one = Json::array({entry("a", "character")});
    Json twoHundredOne = Json::array();
    // 201 entries is one more than the 200 named in the too-many text, and either list alone at
    // that size is refused.
    for (int i = 0; i < 201; ++i) twoHundredOne.push_back(entry("c" + std::to_string(i), "npc"));
    Json longOrder = Json::array();
    for (int i = 0; i < 201; ++i) longOrder.push_back("c" + std::to_string(i));

    const struct {
        const char* what;
        std::string body;
        Json answer;
    } cases[] = {
        {"not JSON", "{", badRequest},
        {"an array", "[]", badRequest},
        {"showWholeOrder 1", R"({"showWholeOrder":1,"state":{"roster":[],"order":[]}})",
         badRequest},
        {"showWholeOrder text", R"({"showWholeOrder":"true","state":{"roster":[],"order":[]}})",
         badRequest},
        {"showWholeOrder missing", R"({"state":{"roster":[],"order":[]}})", badRequest},
        {"state not an object", R"({"showWholeOrder":true,"state":[]})", badRequest},
        {"roster missing", R"({"showWholeOrder":true,"state":{"order":[]}})", badRequest},
        {"order not an array", R"({"showWholeOrder":true,"state":{"roster":[],"order":{}}})",
         badRequest},
        {"201 in the roster, short order",
         Json{{"showWholeOrder", true}, {"state", {{"roster", twoHundredOne}, {"order", {"c1"}}}}}
             .dump(),
         tooMany},
        {"201 in the order, short roster",
         Json{{"showWholeOrder", true}, {"state", {{"roster", one}, {"order", longOrder}}}}.dump(),
         tooMany},
        {"narration null",
         R"({"narration":null,"showWholeOrder":true,"state":{"roster":[],"order":[]}})", narration},
        {"too many wins over narration",
         Json{{"narration", "x"},
              {"showWholeOrder", true},
              {"state", {{"roster", twoHundredOne}, {"order", Json::array()}}}}
             .dump(),
         tooMany},
        {"narration wins over monster hit points",
         Json{{"narration", "x"},
              {"showWholeOrder", true},
              {"state", {{"roster", {entry("m", "enemy", {{"hp", nullptr}})}}, {"order", {"m"}}}}}
             .dump(),
         narration},
    };

    // A good publish with a live active combatant and a received roll are set up first, so the
    // checks after the loop can show that no refusal touched them.
    ASSERT_EQ(host.publish(body(one, {{"active", "a"}, {"live", true}})).status, 200);
    ASSERT_EQ(host.receiveRoll(rollBody()).status, 200);
    const std::int64_t revision = host.revision();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = host.publish(c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, c.answer);
    }
    // The revision, the single held combatant, the roll and the "live" GM state are all as they
    // were before the refusals.
    EXPECT_EQ(host.revision(), revision);
    ASSERT_TRUE(host.held().has_value());
    EXPECT_EQ(host.held()->combatants.size(), 1u);
    EXPECT_TRUE(host.roll().has_value());
    EXPECT_EQ(host.gm(), "live");
}

// Exactly 200 combatants is within the limit. Narration inside "state" is accepted, because only a
// top-level "narration" key is refused. A good publish answers with the host's revision as it is
// after the update.
TEST_F(Publish, TwoHundredCombatantsAndNarrationInsideStateAreAccepted) {
    Json roster = Json::array();
    for (int i = 0; i < 200; ++i) roster.push_back(entry("c" + std::to_string(i), "npc"));
    const auto answer = host.publish(body(roster, {{"narration", "inside the state"}}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, (Json{{"revision", host.revision()}}));
    EXPECT_EQ(host.held()->combatants.size(), 200u);
}

// A combatant is treated as a monster unless its kind is exactly "character", or it is an "npc"
// whose ally is exactly true. A monster refuses any hp, current, max or temp key, even null, and
// any health that is not a valid band. Characters and allied npcs are accepted with invalid hp or
// health, and the invalid value is simply dropped.
TEST_F(Publish, HitPointsOfWhatShowsNoNumbersFailClosed) {
    const Json band{{"band", "green"}, {"fill", 50}};
    const struct {
        const char* what;
        Json entry;
        int status;
    } cases[] = {
        {"enemy with hp null", entry("x", "enemy", {{"hp", nullptr}}), 422},
        {"enemy with a current key", entry("x", "enemy", {{"current", 3}}), 422},
        {"enemy with max", entry("x", "enemy", {{"max", 3}}), 422},
        {"enemy with temp", entry("x", "enemy", {{"temp", 0}}), 422},
        {"upper-case Character with hp", entry("x", "Character", {{"hp", {{"current", 1}}}}), 422},
        {"npc that is no ally", entry("x", "npc", {{"hp", nullptr}, {"ally", 1}}), 422},
        {"missing kind", Json{{"id", "x"}, {"hp", nullptr}}, 422},
        {"enemy with a health band of fill 30",
         entry("x", "enemy", {{"health", {{"band", "green"}, {"fill", 30}}}}), 422},
        {"enemy with a health band with an extra key",
         entry("x", "enemy", {{"health", {{"band", "green"}, {"fill", 50}, {"x", 1}}}}), 422},
        {"enemy with health null", entry("x", "enemy", {{"health", nullptr}}), 422},
        {"enemy with a valid band", entry("x", "enemy", {{"health", band}}), 200},
        {"character with hp null", entry("x", "character", {{"hp", nullptr}}), 200},
        {"character with an invalid band", entry("x", "character", {{"health", 5}}), 200},
        {"allied npc with hp null", entry("x", "npc", {{"hp", nullptr}, {"ally", true}}), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh fixture, because a 422 clears the held state that the accepted
        // cases then read.
        PlayerViewFixture f;
        const auto answer = f.host.publish(body(Json::array({c.entry})));
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 422) {
            EXPECT_EQ(answer.body, monsterHp);
        }
        if (c.status == 200) {
            // No accepted record here carries "hp": the character's and the allied npc's hp null
            // are dropped, and the enemy's band never becomes numbers.
            const Json& record = f.host.held()->combatants.at(0);
            EXPECT_FALSE(record.contains("hp"));
        }
    }

    // Every roster entry counts, also one that the order leaves out; entries that are not
    // objects are ignored.
    const std::string leftOut = Json{
        {"showWholeOrder", false},
        {"state",
         {{"roster", {entry("a", "character"), entry("m", "enemy", {{"hp", 1}})}},
          {"order", {"a"}}}}}.dump();
    // The enemy with hp 1 is missing from the order but is still checked, so the whole publish is
    // refused.
    EXPECT_EQ(host.publish(leftOut).status, 422);
    const std::string strays =
        Json{{"showWholeOrder", false},
             {"state", {{"roster", {5, "hp", nullptr, entry("a", "character")}}, {"order", {"a"}}}}}
            .dump();
    // The non-object roster entries, including the bare string "hp", are skipped rather than
    // refused.
    EXPECT_EQ(host.publish(strays).status, 200);
}

// A monster refusal is not a plain refusal. It clears the held state and the roll and moves the
// revision on by one, so devices see "outdated" with no roll and an empty order. The view stays
// outdated over time until the next good publish makes it live again.
TEST_F(Publish, MonsterRefusalDropsEverythingUntilTheNextGoodPublish) {
    ASSERT_EQ(host.publish(body(Json::array({entry("a", "character")}),
                                {{"active", "a"}, {"live", true}}))
                  .status,
              200);
    ASSERT_EQ(host.receiveRoll(rollBody()).status, 200);
    const std::int64_t before = host.revision();
    EXPECT_EQ(host.publish(body(Json::array({entry("m", "enemy", {{"hp", nullptr}})}))).status,
              422);
    EXPECT_FALSE(host.held().has_value());
    EXPECT_FALSE(host.roll().has_value());
    EXPECT_EQ(host.revision(), before + 1);
    const Json view = host.view();
    EXPECT_EQ(view["gm"], "outdated");
    EXPECT_EQ(view["roll"], nullptr);
    EXPECT_EQ(view["order"], Json::array());

    now += 60000;  // still outdated, however long it lasts
    EXPECT_EQ(host.view()["gm"], "outdated");
    ASSERT_EQ(host.publish(body(Json::array({entry("a", "character")}))).status, 200);
    EXPECT_EQ(host.view()["gm"], "live");
}

// sanitize walks the order and takes each roster object whose string id matches, giving positions
// from 1. Here "a" is taken once and from its first roster entry. "missing", 7, null and "" match
// nothing. The 101-unit id is too long, while the 100-unit emoji id of 200 bytes is kept, so
// length counts UTF-16 units. "c" in the roster is not an object. That leaves a, b, the emoji id
// and the ASCII id.
TEST(PlayerViewSanitize, OrderPicksRosterEntriesOnce) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 code units
    std::string hundredUnits;
    for (int i = 0; i < 50; ++i) hundredUnits += emoji;
    const std::string hundredOneUnits = hundredUnits + "x";
    const std::string hundredAscii(100, 'i');

    Json roster = Json::array({Json{{"id", "a"}, {"name", "first a"}},
                               Json{{"id", "a"}, {"name", "second a"}}, Json{{"id", "b"}},
                               Json{{"id", hundredUnits}}, Json{{"id", hundredOneUnits}},
                               Json{{"id", hundredAscii}}, Json{{"id", 7}}, "c"});
    const Json order = Json::array({"a", "a", "missing", 7, nullptr, "", "b", hundredOneUnits,
                                    hundredUnits, "c", hundredAscii});
    const auto held = Host::sanitize(Json::object(), roster, order, false);
    ASSERT_EQ(held.combatants.size(), 4u);
    const char* ids[] = {"a", "b", hundredUnits.c_str(), hundredAscii.c_str()};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(held.combatants[i]["id"], ids[i]);
        EXPECT_EQ(held.combatants[i]["position"], i + 1);
    }
    EXPECT_EQ(held.combatants[0]["name"], "first a");
}

TEST(PlayerViewSanitize, StateFieldsTakeTheirRangesOrDefaults) {
    const Json roster = Json::array({Json{{"id", "a"}}, Json{{"id", "b"}}, Json{{"id", "x"}}});
    const Json order = Json::array({"a", "b"});
    // Every run uses the same roster and order with the last argument true, which shows up as
    // wholeOrder.
    const auto run = [&](Json state) { return Host::sanitize(state, roster, order, true); };

    // active is found by its place in the order, so "b" gives index 1. live is set only by a JSON
    // true, and only when active was found.
    EXPECT_EQ(run({{"active", "b"}, {"live", true}}).activeIndex, 1u);
    EXPECT_TRUE(run({{"active", "b"}, {"live", true}}).live);
    EXPECT_FALSE(run({{"active", "b"}, {"live", 1}}).live);
    EXPECT_FALSE(run({{"active", "b"}}).live);
    // In the roster but not in the order: no active combatant, so never live.
    EXPECT_EQ(run({{"active", "x"}, {"live", true}}).activeIndex, std::nullopt);
    EXPECT_FALSE(run({{"active", "x"}, {"live", true}}).live);
    EXPECT_TRUE(run(Json::object()).wholeOrder);

    // round keeps whole numbers from 1 to 100000, including 7.0 written as a double; anything
    // else, and a missing round, becomes 1.
    const struct {
        Json value;
        std::int64_t round;
    } rounds[] = {{0, 1},   {100001, 1}, {2.5, 1},         {nullptr, 1}, {true, 1},
                  {"3", 1}, {1, 1},      {100000, 100000}, {7.0, 7}};
    for (const auto& r : rounds) EXPECT_EQ(run({{"round", r.value}}).round, r.round) << r.value;
    EXPECT_EQ(run(Json::object()).round, 1);

    // duration keeps whole numbers from 1 to 86400, or none. paused keeps fractions too, but -1,
    // anything above 86400 and a boolean give none. deadline takes any number at all, even -1e300,
    // but not a string.
    EXPECT_EQ(run({{"duration", 86401}}).duration, std::nullopt);
    EXPECT_EQ(run({{"duration", 86400}}).duration, 86400);
    EXPECT_EQ(run({{"duration", 0}}).duration, std::nullopt);
    EXPECT_EQ(run({{"duration", 30.5}}).duration, std::nullopt);
    EXPECT_EQ(run({{"paused", -1}}).paused, std::nullopt);
    EXPECT_EQ(run({{"paused", 86400}}).paused, 86400.0);
    EXPECT_EQ(run({{"paused", 86400.0001}}).paused, std::nullopt);
    EXPECT_EQ(run({{"paused", 0.5}}).paused, 0.5);
    EXPECT_EQ(run({{"paused", false}}).paused, std::nullopt);
    EXPECT_EQ(run({{"deadline", -1e300}}).deadline, -1e300);
    EXPECT_EQ(run({{"deadline", "1"}}).deadline, std::nullopt);
}

// A kind word is kept only if it starts with a lower-case letter, is at most 20 characters long,
// and continues with lower-case letters, digits or hyphens. Anything else becomes "enemy":
// capitals, a trailing space, an underscore, a leading hyphen or digit, empty text, non-ASCII
// letters or a value that is not a string.
TEST(PlayerViewSanitize, KindWords) {
    const struct {
        Json value;
        std::string kind;
    } cases[] = {
        {"character", "character"},
        {"npc", "npc"},
        {"a-2", "a-2"},
        {"Character", "enemy"},
        {"character ", "enemy"},
        {"x_y", "enemy"},
        {"-x", "enemy"},
        {"2x", "enemy"},
        {"", "enemy"},
        {5, "enemy"},
        {nullptr, "enemy"},
        {std::string(20, 'k'), std::string(20, 'k')},
        {std::string(21, 'k'), "enemy"},
        {"caf\xC3\xA9", "enemy"},
    };
    for (const auto& c : cases) EXPECT_EQ(Host::kind(&c.value), c.kind) << c.value;
    // kind takes a pointer, so a missing field, passed as nullptr, also becomes "enemy".
    EXPECT_EQ(Host::kind(nullptr), "enemy");
}

// Valid hit points are an object with whole numbers current, max and temp. max runs from 1 to
// 100000, current from 0 to max, and temp may be as large as 100000. Missing temp, a boolean, a
// fraction or an array is refused. Extra keys are allowed but dropped, so a valid result always
// has exactly three entries.
TEST(PlayerViewSanitize, HitPointsAndHealthBands) {
    const struct {
        Json hp;
        bool valid;
    } hps[] = {
        {{{"current", 5}, {"max", 10}, {"temp", 0}}, true},
        {{{"current", 0}, {"max", 1}, {"temp", 100000}, {"other", 1}}, true},
        {{{"current", 12}, {"max", 10}, {"temp", 0}}, false},
        {{{"current", 5}, {"max", 10}}, false},
        {{{"current", 5}, {"max", 0}, {"temp", 0}}, false},
        {{{"current", 5}, {"max", 100001}, {"temp", 0}}, false},
        {{{"current", -1}, {"max", 10}, {"temp", 0}}, false},
        {{{"current", 5}, {"max", 10}, {"temp", true}}, false},
        {{{"current", 5.5}, {"max", 10}, {"temp", 0}}, false},
        {Json::array({5, 10, 0}), false},
    };
    for (const auto& c : hps) {
        auto got = Host::validHP(&c.hp);
        EXPECT_EQ(got.has_value(), c.valid) << c.hp;
        if (got) {
            EXPECT_EQ(got->size(), 3u);
        }
    }

    // A band needs exactly the keys band and fill. band must be green, red or yellow, and a fill
    // of 0, 50 or 100.0 passes; 30, 125 and -25 are refused, as are a missing fill and a bare
    // string.
    const struct {
        Json health;
        bool valid;
    } bands[] = {
        {{{"band", "green"}, {"fill", 50}}, true},
        {{{"band", "red"}, {"fill", 0}}, true},
        {{{"band", "yellow"}, {"fill", 100.0}}, true},
        {{{"band", "green"}, {"fill", 30}}, false},
        {{{"band", "green"}, {"fill", 50}, {"x", 1}}, false},
        {{{"band", "blue"}, {"fill", 50}}, false},
        {{{"band", "green"}}, false},
        {{{"band", "green"}, {"fill", 125}}, false},
        {{{"band", "green"}, {"fill", -25}}, false},
        {"green", false},
    };
    for (const auto& c : bands)
        EXPECT_EQ(Host::validHealth(&c.health).has_value(), c.valid) << c.health;
}

// For a character, the record keeps id, position, name, kind, initiative, valid hp, concentration
// and death saves, and drops ally, health and unknown keys. The name is trimmed, and the tab,
// spaces and escaped character between the words become one space. The concentration label is
// trimmed. Death saves are clamped, 5 successes to 3 and -2 failures to 0, and stable counts only
// when it is a JSON true.
TEST(PlayerViewSanitize, CombatantRecordsCarryOnlyWhatPlayersMaySee) {
    const Json goodHp{{"current", 5}, {"max", 10}, {"temp", 2}};
    const Json band{{"band", "yellow"}, {"fill", 75}};
    const Json object{
        {"kind", "character"},
        {"name", "  Ann\t\xE2\x80\xA8 Lee  "},
        {"ally", true},
        {"initiative", 12.5},
        {"hp", goodHp},
        {"health", band},
        {"secret", "dm notes"},
        {"concentration", {{"label", "  Bless "}}},
        {"deathSaves", {{"successes", 5}, {"failures", -2}, {"stable", 1}, {"dead", true}}}};
    const Json record = Host::combatant(object, "a", 3);
    EXPECT_EQ(record,
              (Json{{"id", "a"},
                    {"position", 3},
                    {"name", "Ann Lee"},
                    {"kind", "character"},
                    {"initiative", 12.5},
                    {"hp", goodHp},
                    {"concentration", {{"label", "Bless"}}},
                    {"deathSaves",
                     {{"successes", 3}, {"failures", 0}, {"stable", false}, {"dead", true}}}}));

    // The same object as a monster: a band instead of numbers, nothing of a character's own.
    Json monster = object;
    monster["kind"] = "enemy";
    // As an enemy the same object shows only the band in place of numbers and drops every
    // character-only field.
    const Json asMonster = Host::combatant(monster, "m", 1);
    EXPECT_EQ(asMonster["health"], band);
    for (const char* key : {"hp", "ally", "concentration", "deathSaves", "secret"}) {
        EXPECT_FALSE(asMonster.contains(key)) << key;
    }

    // An allied npc shows numbers and says so; an invalid value never falls back to the other form.
    Json npc = object;
    npc["kind"] = "npc";
    npc["hp"] = nullptr;
    // The allied npc's hp is null, so no hp is shown, and the valid band is not used in its place.
    const Json asNpc = Host::combatant(npc, "n", 1);
    EXPECT_EQ(asNpc["ally"], true);
    EXPECT_FALSE(asNpc.contains("hp"));
    EXPECT_FALSE(asNpc.contains("health"));

    const struct {
        Json initiative;
        bool kept;
    } initiatives[] = {
        {100000, true}, {-100000.0, true}, {100000.5, false}, {true, false}, {"3", false}};
    for (const auto& c : initiatives) {
        const Json r = Host::combatant(Json{{"initiative", c.initiative}}, "i", 1);
        EXPECT_EQ(r.contains("initiative"), c.kept) << c.initiative;
        if (c.kept) {
            EXPECT_EQ(r["initiative"].dump(), c.initiative.dump());  // as it came
        }
    }
    const Json bare = Host::combatant(Json{{"name", 5}, {"kind", "character"}}, "b", 1);
    // A name that is not a string becomes empty text, and a long name is cut to 80 characters.
    EXPECT_EQ(bare["name"], "");
    EXPECT_EQ(Host::combatant(Json{{"name", std::string(100, 'n')}}, "x", 1)["name"],
              std::string(80, 'n'));
}

// For anything but a character, a condition whose visible key is present but not exactly true is
// hidden, and one with no visible key is shown. Blank or null names and non-object entries are
// dropped for every kind. rounds keeps whole numbers from 1 to 999, so 999.0 becomes 999, while 0,
// 1000 and a missing value become null.
TEST(PlayerViewSanitize, ConditionsHiddenFromPlayersStayHidden) {
    Json conditions = Json::array({
        Json{{"name", "Hidden"}, {"visible", false}},
        Json{{"name", "Hidden too"}, {"visible", 1}},
        Json{{"name", "Shown"}, {"visible", true}, {"rounds", 3}},
        Json{{"name", "No flag"}, {"rounds", 0}},
        Json{{"name", "   "}},
        Json{{"name", nullptr}},
        "Poisoned",
        Json{{"name", "Long rounds"}, {"rounds", 1000}},
        Json{{"name", "Max rounds"}, {"rounds", 999.0}},
    });
    const Json monster =
        Host::combatant(Json{{"kind", "enemy"}, {"conditions", conditions}}, "m", 1);
    EXPECT_EQ(monster["conditions"],
              (Json::array({Json{{"name", "Shown"}, {"rounds", 3}},
                            Json{{"name", "No flag"}, {"rounds", nullptr}},
                            Json{{"name", "Long rounds"}, {"rounds", nullptr}},
                            Json{{"name", "Max rounds"}, {"rounds", 999}}})));
    const Json character =
        Host::combatant(Json{{"kind", "character"}, {"conditions", conditions}}, "c", 1);
    // A character keeps all six named object entries, hidden ones included. An allied npc keeps
    // only the four that any non-character sees.
    EXPECT_EQ(character["conditions"].size(), 6u);
    EXPECT_EQ(character["conditions"][0]["name"], "Hidden");
    // An allied npc is not a character: hidden conditions stay hidden.
    const Json npc =
        Host::combatant(Json{{"kind", "npc"}, {"ally", true}, {"conditions", conditions}}, "n", 1);
    EXPECT_EQ(npc["conditions"].size(), 4u);

    // At most 24 are kept; blank names do not count toward them.
    Json many = Json::array({Json{{"name", " "}}});
    for (int i = 0; i < 30; ++i) many.push_back(Json{{"name", "C" + std::to_string(i)}});
    const Json r = Host::combatant(Json{{"conditions", many}}, "x", 1);
    ASSERT_EQ(r["conditions"].size(), 24u);
    EXPECT_EQ(r["conditions"][23]["name"], "C23");
    EXPECT_EQ(Host::combatant(Json{{"name", "x"}}, "x", 1)["name"], "x");
    // If no condition remains, the record has no "conditions" key at all, not an empty list. A
    // condition name is cut to 40 characters.
    EXPECT_FALSE(
        Host::combatant(Json{{"conditions", {Json{{"name", "H"}, {"visible", false}}}}}, "x", 1)
            .contains("conditions"));
    EXPECT_EQ(Host::combatant(Json{{"conditions", {Json{{"name", std::string(50, 'c')}}}}}, "x",
                              1)["conditions"][0]["name"],
              std::string(40, 'c'));
}

// A roll id is a string of 16 to 80 characters. Digits, lower-case a to f, upper-case A and
// hyphens all pass, while "g" and a trailing newline are refused. The title must be a non-blank
// string. total must be a whole number from 0 to 100000. If dice is not an array the roll is still
// valid.
TEST(PlayerViewRoll, CleanRollCases) {
    const auto with = [](const char* key, Json value) {
        Json roll = PlayerViewFixture::rollObject();
        roll[key] = std::move(value);
        return roll;
    };
    const struct {
        const char* what;
        Json roll;
        bool valid;
    } cases[] = {
        {"good", PlayerViewFixture::rollObject(), true},
        {"80 characters", with("id", std::string(80, 'A')), true},
        {"16 hyphens", with("id", std::string(16, '-')), true},
        {"81 characters", with("id", std::string(81, 'a')), false},
        {"15 characters", with("id", std::string(15, 'a')), false},
        {"a g", with("id", "0123456789abcdeg"), false},
        {"trailing newline", with("id", "0123456789abcdef\n"), false},
        {"id a number", with("id", 12345678901234567), false},
        {"blank title", with("title", " \t "), false},
        {"title missing", with("title", nullptr), false},
        {"total too large", with("total", 100001), false},
        {"total negative", with("total", -1), false},
        {"total fraction", with("total", 1.5), false},
        {"total zero", with("total", 0), true},
        {"dice not an array", with("dice", "x"), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Host::cleanRoll(c.roll).has_value(), c.valid) << c.what;
    }

    // The dice that were not an array come back as an empty array.
    const auto record = Host::cleanRoll(with("dice", "x"));
    EXPECT_EQ((*record)["dice"], Json::array());
    // The cleaned roll always has the same eight keys. A missing character or outcome becomes
    // empty text and the title is trimmed. A success that is not a boolean becomes null, a
    // criticalFailure that is not a boolean becomes false, and unknown keys are dropped.
    const auto plain = *Host::cleanRoll(Json{{"id", "aaaaaaaaaaaaaaaa"},
                                             {"title", "  Save\n"},
                                             {"total", 3},
                                             {"success", "yes"},
                                             {"criticalFailure", 1},
                                             {"extra", "dropped"}});
    EXPECT_EQ(plain, (Json{{"id", "aaaaaaaaaaaaaaaa"},
                           {"character", ""},
                           {"title", "Save"},
                           {"total", 3},
                           {"dice", Json::array()},
                           {"outcome", ""},
                           {"success", nullptr},
                           {"criticalFailure", false}}));
}

// A die needs whole-number sides that are neither 1 nor 101, and values given as an array of whole
// numbers, with -1 and 100001 both refused and at most 100 of them. One bad value drops the whole
// die. Of the first twelve entries only three survive: the empty values, the 6.0 die and the 100
// values. Adding the 28 padding dice gives 31. The 41st entry is never looked at.
TEST(PlayerViewRoll, BadDiceAreDroppedAndOnlyFortyExamined) {
    Json dice = Json::array({
        Json{{"sides", 6}, {"values", {3, 2.5}}},
        Json{{"sides", 6}, {"values", {true}}},
        Json{{"sides", 1}, {"values", {1}}},
        Json{{"sides", 101}, {"values", {1}}},
        Json{{"sides", 6}, {"values", {-1}}},
        Json{{"sides", 6}, {"values", {100001}}},
        Json{{"sides", 6}, {"values", "3"}},
        Json{{"sides", 6}, {"values", Json::array()}},
        Json{{"sides", 6.0}, {"values", {-0.0, 4.0}}},
        "d6",
    });
    Json hundredOne = Json::array();
    for (int i = 0; i < 101; ++i) hundredOne.push_back(1);
    dice.push_back(Json{{"sides", 6}, {"values", hundredOne}});
    hundredOne.erase(hundredOne.size() - 1);
    dice.push_back(Json{{"sides", 6}, {"values", hundredOne}});
    while (dice.size() < 40) dice.push_back(Json{{"sides", 2}, {"values", {1}}});
    dice.push_back(Json{{"sides", 4}, {"values", {4}}});  // the 41st: never examined

    Json roll = PlayerViewFixture::rollObject();
    roll["dice"] = dice;
    const auto record = Host::cleanRoll(roll);
    ASSERT_TRUE(record.has_value());
    const Json& kept = (*record)["dice"];
    ASSERT_EQ(kept.size(), 2u + 1u + 28u);
    EXPECT_EQ(kept[0], (Json{{"sides", 6}, {"values", Json::array()}}));
    // 6.0, -0.0 and 4.0 are stored as the integers 6, 0 and 4, so the dump shows "0" and not
    // "-0.0".
    EXPECT_EQ(kept[1], (Json{{"sides", 6}, {"values", {0, 4}}}));
    EXPECT_EQ(kept[1]["values"][0].dump(), "0");
    EXPECT_EQ(kept[2]["values"].size(), 100u);
    EXPECT_EQ(kept.back(), (Json{{"sides", 2}, {"values", {1}}}));
}

// Unparsable text, a body that is not an object, a missing or non-object roll and an invalid roll
// all get 400 with bad-roll, and none of them stores a roll. A good roll is accepted even with
// nothing published. Sending the same id again keeps the first roll and its receivedAt, while a
// new id replaces it.
TEST_F(Publish, RollIntake) {
    const Json badRoll{{"code", "bad-roll"}, {"error", "The roll is not valid."}};
    for (const std::string body :
         {"[]", "{}", R"({"roll":[]})", R"({"roll":{"id":"x"}})", "nope"}) {
        const auto answer = host.receiveRoll(body);
        EXPECT_EQ(answer.status, 400) << body;
        EXPECT_EQ(answer.body, badRoll);
    }
    EXPECT_FALSE(host.roll().has_value());

    // Accepted with nothing published; the answer carries the revision after rendering.
    const auto first = host.receiveRoll(rollBody());
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, (Json{{"revision", host.revision()}}));
    const std::int64_t receivedAt = now;

    // The same id again, even with other content, changes nothing and does not restart it.
    now += 5000;
    Json again = rollObject();
    again["title"] = "Changed";
    EXPECT_EQ(host.receiveRoll(Json{{"roll", again}}.dump()).status, 200);
    EXPECT_EQ(host.roll()->receivedAt, receivedAt);
    EXPECT_EQ(host.roll()->value["title"], "Attack");

    // A new id replaces it, also while the view is outdated.
    host.publish(body(Json::array({entry("m", "enemy", {{"hp", 1}})})));
    EXPECT_EQ(host.receiveRoll(rollBody("fedcba9876543210")).status, 200);
    EXPECT_EQ(host.roll()->id, "fedcba9876543210");
    EXPECT_EQ(host.roll()->receivedAt, now);
}

}  // namespace
}  // namespace tolvane
