/*
 * Tests the phone roll route together with the window's drain of queued rolls. Each test builds a
 * host through the fixture, pairs two phones and has each share one character. It then posts rolls
 * as a phone and reads back what the window receives. The checks cover four areas. Every invalid
 * request must get the same refusal and must not count as a check-in. Accepted rolls are trimmed,
 * defaulted and cleaned member by member. Duplicates, queue and id limits, loopback-only draining
 * and reset are also checked.
 */
#include <gtest/gtest.h>

#include "phone/phone_host_fixture.hpp"

namespace tolvane {
namespace {

using testing::PhoneHostTest;

// Characters shared in SetUp: X by ana, Y by bo, so posting X with bo's token is "another phone's
// character".
const std::string X = "3f2a9c1e-0000-4000-8000-00000000000a";
const std::string Y = "3f2a9c1e-0000-4000-8000-00000000000b";
// Every refused case below must carry exactly this text, whatever check failed.
constexpr const char* refusal = "Share this character with Fraymark before sending rolls.";

// The smallest valid roll: only these four members. Calls that keep the default id send the same
// roll again, which the host treats as a duplicate.
Json roll(const std::string& id = "7b1e0000-0000-4000-8000-000000000001") {
    return Json{{"id", id}, {"characterId", X}, {"title", "Attack"}, {"total", 17}};
}

// Takes the object by value, so the roll passed in stays unchanged and each case builds its own
// copy.
Json with(Json object, const char* key, Json value) {
    object[key] = std::move(value);
    return object;
}

class RollsTest : public PhoneHostTest {
  public:
    // The host must exist before pairing, and each phone must be paired before it can share.
    void SetUp() override {
        PhoneHostTest::SetUp();
        build();
        ana = pair("Ana");
        bo = pair("Bo");
        share(ana, {X}, "Brienne");
        share(bo, {Y}, "Bors");
    }
    // Wraps the roll under "roll", the form the route reads, and posts it with the phone's token.
    testing::PhoneReply send(const Json& sent, const std::string& token) {
        return phone("/mobile/roll", token, Json{{"roll", sent}}.dump());
    }
    // The drain empties the queue, so a second call right after returns an empty list. The true
    // argument marks a window call; with false the route answers 404, as the loopback test shows.
    Json drain(Headers headers = {}) {
        return call("GET", "/mobile/rolls", "", true, std::move(headers)).body["rolls"];
    }
    // The entry the window receives for a roll that passes.
    Json received(const Json& sent) {
        // Returns the last drained entry, or null when nothing was queued. The animation test
        // relies on that null to tell a dropped roll from a kept one.
        auto reply = send(sent, ana);
        EXPECT_EQ(reply.status, 200) << reply.body;
        Json rolls = drain();
        return rolls.empty() ? Json() : rolls.back();
    }

    std::string ana;
    std::string bo;
};

TEST_F(RollsTest, EveryRefusalIsOneAnswerWithNoCheckIn) {
    const std::string body = Json{{"roll", roll()}}.dump();
    std::string oversized = body;
    // Pads with trailing spaces, which keep the JSON valid, so the only fault is being one byte
    // over rollBodyLimit.
    oversized.append(PhoneSessionHost::rollBodyLimit + 1 - oversized.size(), ' ');
    struct Case {
        const char* what;
        std::string body;
        std::string token;
    };
    const Case cases[] = {
        {"no token", body, ""},
        {"unknown token", body, "nobody"},
        {"another phone's character", body, bo},
        {"no roll", "{}", ana},
        {"roll not an object", R"({"roll":[1]})", ana},
        {"character not shared",
         Json{{"roll", with(roll(), "characterId", "3f2a9c1e-0000-4000-8000-0000000000ff")}}.dump(),
         ana},
        {"character id not text", Json{{"roll", with(roll(), "characterId", 5)}}.dump(), ana},
        {"id of 15", Json{{"roll", roll("7b1e0000-0000-4")}}.dump(), ana},
        {"id with g", Json{{"roll", roll("7b1e0000-0000-4000-8000-00000000000g")}}.dump(), ana},
        {"id of 81", Json{{"roll", roll(std::string(81, 'a'))}}.dump(), ana},
        {"id with a line feed",
         Json{{"roll", roll("7b1e0000-0000-4000-8000-000000000001\n")}}.dump(), ana},
        {"title of 121", Json{{"roll", with(roll(), "title", std::string(121, 't'))}}.dump(), ana},
        {"empty title", Json{{"roll", with(roll(), "title", "")}}.dump(), ana},
        {"total 100001", Json{{"roll", with(roll(), "total", 100001)}}.dump(), ana},
        {"total -1", Json{{"roll", with(roll(), "total", -1)}}.dump(), ana},
        {"total 2.5", Json{{"roll", with(roll(), "total", 2.5)}}.dump(), ana},
        {"total as text", Json{{"roll", with(roll(), "total", "5")}}.dump(), ana},
        {"total as Boolean", Json{{"roll", with(roll(), "total", true)}}.dump(), ana},
        {"body over 1 MiB", oversized, ana},
    };
    // Clears both phones' check-ins first, so any refusal that wrongly counted as a check-in would
    // show as connected 1 below.
    now += 31000;  // neither phone counts as connected any more
    for (const auto& c : cases) {
        Headers headers;
        // An empty token sends no Authorization header at all, which is a different case from an
        // unknown token.
        if (!c.token.empty()) headers["authorization"] = "Bearer " + c.token;
        // Uses call instead of send so malformed bodies such as "{}" or a list can go out as they
        // are.
        auto reply = call("POST", "/mobile/roll", c.body, false, headers);
        EXPECT_EQ(reply.status, 403) << c.what;
        EXPECT_EQ(reply.error(), refusal) << c.what;
    }
    EXPECT_EQ(card()["connected"], 0);
    EXPECT_TRUE(drain().empty());

    // Exactly rollBodyLimit bytes is accepted, so the limit is inclusive. Accepting the roll also
    // checks ana in, which takes connected from 0 to 1.
    std::string largest = body;
    largest.append(PhoneSessionHost::rollBodyLimit - largest.size(), ' ');
    EXPECT_EQ(
        call("POST", "/mobile/roll", largest, false, {{"authorization", "Bearer " + ana}}).status,
        200);
    EXPECT_EQ(card()["connected"], 1);
}

TEST_F(RollsTest, AcceptedRollsAndTheirDefaults) {
    // An 80-character id of upper-case hex with no hyphens is accepted. With the refused cases
    // (15, 81, a "g", a line feed) this bounds the id format.
    Json entry = received(roll("7B1E0000000040008000000000000001" + std::string(48, 'F')));
    // The expected defaults: character comes from the stored share name, criticalFailure is false,
    // outcome is empty, dice is empty and success is null. ruleset is absent unless sent.
    EXPECT_EQ(entry, Json({{"id", "7B1E0000000040008000000000000001" + std::string(48, 'F')},
                           {"characterId", X},
                           {"character", "Brienne"},
                           {"title", "Attack"},
                           {"total", 17},
                           {"criticalFailure", false},
                           {"outcome", ""},
                           {"dice", Json::array()},
                           {"success", nullptr}}));
    Json full = roll("7b1e0000-0000-4000-8000-000000000002");
    // A title of spaces is accepted although an empty title is refused, and a total of 0 is the
    // lower bound.
    full["title"] = "   ";
    full["total"] = 0;
    full["criticalFailure"] = true;
    full["success"] = false;
    // An outcome of 600 characters comes back cut to its first 500.
    full["outcome"] = std::string(600, 'o');
    full["ruleset"] = "dnd5e:2024";
    // The phone's own character name is ignored in favour of the stored one, and unknown members
    // such as "extra" are dropped.
    full["character"] = "Not the stored name";
    full["extra"] = 1;
    entry = received(full);
    EXPECT_EQ(entry["title"], "   ");
    EXPECT_EQ(entry["criticalFailure"], true);
    EXPECT_EQ(entry["success"], false);
    EXPECT_EQ(entry["outcome"], std::string(500, 'o'));
    EXPECT_EQ(entry["ruleset"], "dnd5e:2024");
    EXPECT_EQ(entry["character"], "Brienne");
    EXPECT_FALSE(entry.contains("extra"));

    Json loose = roll("7b1e0000-0000-4000-8000-000000000003");
    // Optional members of the wrong type fall back to their defaults instead of refusing the roll:
    // 1 is not taken as true, and "yes" is not taken as a success.
    loose["criticalFailure"] = 1;
    loose["success"] = "yes";
    loose["outcome"] = 5;
    entry = received(loose);
    EXPECT_EQ(entry["criticalFailure"], false);
    EXPECT_EQ(entry["success"], nullptr);
    EXPECT_EQ(entry["outcome"], "");
}

TEST_F(RollsTest, DiceAreCleanedOneByOne) {
    struct Case {
        const char* what;
        Json die;
        // A null kept value means the host must drop this die while keeping the others.
        Json kept;  // null: dropped
    };
    const Case cases[] = {
        {"plain",
         {{"sides", 20}, {"values", {17}}},
         {{"sides", 20}, {"values", {17}}, {"label", "d20"}}},
        {"labelled, extra member",
         {{"sides", 6},
          {"values", Json::array()},
          {"label", std::string(90, 'l')},
          {"color", "red"}},
         {{"sides", 6}, {"values", Json::array()}, {"label", std::string(80, 'l')}}},
        {"label not text",
         {{"sides", 6}, {"values", {1}}, {"label", 6}},
         {{"sides", 6}, {"values", {1}}, {"label", "d6"}}},
        {"sides 2.0",
         {{"sides", 2.0}, {"values", {2}}},
         {{"sides", 2}, {"values", {2}}, {"label", "d2"}}},
        {"sides 1", {{"sides", 1}, {"values", {1}}}, nullptr},
        {"sides 101", {{"sides", 101}, {"values", {1}}}, nullptr},
        {"sides as text", {{"sides", "20"}, {"values", {1}}}, nullptr},
        {"101 values", {{"sides", 6}, {"values", Json(std::vector<int>(101, 1))}}, nullptr},
        {"value 100001", {{"sides", 6}, {"values", {100001}}}, nullptr},
        {"value 1.5", {{"sides", 6}, {"values", {1.5}}}, nullptr},
        {"value as Boolean", {{"sides", 6}, {"values", {true}}}, nullptr},
        {"no values", {{"sides", 6}}, nullptr},
    };
    // All the dice go in one roll, so the expected list checks that bad dice are dropped one by
    // one and the rest keep their order.
    Json dice = Json::array();
    Json expected = Json::array();
    for (const auto& c : cases) {
        dice.push_back(c.die);
        if (!c.kept.is_null()) expected.push_back(c.kept);
    }
    EXPECT_EQ(received(with(roll(), "dice", dice))["dice"], expected);

    Json fifty = Json::array();
    // Fifty dice with values cycling 1..6.
    for (int i = 0; i < 50; ++i) fifty.push_back({{"sides", 6}, {"values", {i % 6 + 1}}});
    Json kept = received(with(roll("7b1e0000-0000-4000-8000-000000000002"), "dice", fifty))["dice"];
    // Only the first 40 are kept. kept[39] is the die with i = 39, whose value is 39 % 6 + 1 = 4,
    // which is 40 % 6.
    ASSERT_EQ(kept.size(), 40u);
    EXPECT_EQ(kept[39]["values"], Json({40 % 6}));
    // A single non-object entry (7) empties the whole dice list, including the valid die before
    // it.
    EXPECT_EQ(received(with(roll("7b1e0000-0000-4000-8000-000000000003"), "dice",
                            {{{"sides", 6}, {"values", {1}}}, 7}))["dice"],
              Json::array());
}

TEST_F(RollsTest, RulesetIsKeptOnlyInItsExactForm) {
    // 128 characters, the longest ruleset accepted; adding one more character is refused.
    const std::string longest = "a" + std::string(127, '.');
    struct Case {
        std::string ruleset;
        bool kept;
    };
    // The cases show what the accepted form needs. It must start with a lower-case letter or a
    // digit ("-x" is refused). It takes no capitals, spaces or line feed. It may contain _ - . and
    // :.
    const Case cases[] = {
        {"dnd5e", true}, {"5e", true},        {longest, true},    {longest + "a", false},
        {"DnD", false},  {"-x", false},       {"dnd5e\n", false}, {"", false},
        {"a b", false},  {"x_y-z.1:2", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        char id[40];
        // Gives each case its own id in the last 12-digit group, so no roll is taken as a
        // duplicate of an earlier case.
        std::snprintf(id, sizeof id, "7b1e0000-0000-4000-8000-%012d", ++n);
        Json entry = received(with(roll(id), "ruleset", c.ruleset));
        EXPECT_EQ(entry.contains("ruleset"), c.kept) << c.ruleset;
    }
}

// An animation of exactly `bytes` bytes in compact form, ASCII only.
Json animationOfSize(std::size_t bytes) {
    // Measures the compact size with an empty pad, then fills the pad with one-byte characters to
    // reach exactly `bytes`. bytes must be at least that frame size, or the unsigned subtraction
    // wraps.
    Json animation = {{"v", 1}, {"dice", {Json::object()}}, {"pad", ""}};
    const std::size_t frame = json::write(animation).size();
    animation["pad"] = std::string(bytes - frame, 'p');
    return animation;
}

// An animation is kept unchanged only when v is the number 1 (1.0 counts, true and "1" do not). It
// also needs 1 to 40 dice, each an object, and a compact size of at most 90000 bytes. Otherwise
// only the animation goes.
TEST_F(RollsTest, AnimationIsKeptWholeOrNotAtAll) {
    Json fortyDice = Json::array();
    for (int i = 0; i < 40; ++i) fortyDice.push_back({{"sides", 6}, {"x", i}});
    Json fortyOne = fortyDice;
    fortyOne.push_back(Json::object());
    struct Case {
        const char* what;
        Json animation;
        bool kept;
    };
    const Case cases[] = {
        {"one die", {{"v", 1}, {"dice", {{{"sides", 20}, {"path", {1, 2, 3}}}}}}, true},
        {"v written 1.0", {{"v", 1.0}, {"dice", {Json::object()}}}, true},
        {"40 dice", {{"v", 1}, {"dice", fortyDice}}, true},
        {"exactly 90000 bytes", animationOfSize(90000), true},
        {"v 2", {{"v", 2}, {"dice", {Json::object()}}}, false},
        {"v true", {{"v", true}, {"dice", {Json::object()}}}, false},
        {"v as text", {{"v", "1"}, {"dice", {Json::object()}}}, false},
        {"no dice", {{"v", 1}, {"dice", Json::array()}}, false},
        {"41 dice", {{"v", 1}, {"dice", fortyOne}}, false},
        {"dice not objects", {{"v", 1}, {"dice", {1}}}, false},
        {"90001 bytes", animationOfSize(90001), false},
        {"not an object", {1, 2}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        char id[40];
        std::snprintf(id, sizeof id, "7b1e0000-0000-4000-8000-%012d", ++n);
        Json entry = received(with(roll(id), "animation", c.animation));
        // Whatever happens to the animation, the roll itself must still arrive.
        ASSERT_FALSE(entry.is_null()) << c.what;  // the roll is kept either way
        EXPECT_EQ(entry.contains("animation"), c.kept) << c.what;
        if (c.kept) {
            EXPECT_EQ(entry["animation"], c.animation) << c.what;
        }
    }
}

TEST_F(RollsTest, DuplicatesQueueOnceAndStillCheckIn) {
    // The clock moves past the check-in window before each send, so the connected count afterwards
    // shows that the duplicate send also checked the phone in.
    now += 31000;
    auto first = send(roll(), ana);
    EXPECT_EQ(first.body, Json({{"received", true}}));
    now += 31000;
    auto again = send(roll(), ana);
    EXPECT_EQ(again.body, Json({{"received", true}, {"duplicate", true}}));
    EXPECT_EQ(card()["connected"], 1);
    // Two sends queued a single entry.
    EXPECT_EQ(drain().size(), 1u);
    EXPECT_TRUE(drain().empty());
    // Delivered rolls are still remembered.
    EXPECT_EQ(send(roll(), ana).body, Json({{"received", true}, {"duplicate", true}}));
    EXPECT_TRUE(drain().empty());
}

TEST_F(RollsTest, QueueKeepsTheLastHundredAndIdsTheLastFiveHundred) {
    auto id = [](int n) {
        char text[40];
        std::snprintf(text, sizeof text, "7b1e0000-0000-4000-8000-%012d", n);
        return std::string(text);
    };
    // Sending 101 rolls pushes the first out of the 100-entry queue, which leaves ids 2..101.
    for (int n = 1; n <= 101; ++n) ASSERT_EQ(send(roll(id(n)), ana).status, 200);
    Json rolls = drain();
    ASSERT_EQ(rolls.size(), 100u);
    EXPECT_EQ(rolls.front()["id"], id(2));
    EXPECT_EQ(rolls.back()["id"], id(101));
    // 501 distinct ids have now been sent. Only the last 500 (2..501) are remembered, so id 2 is
    // still a duplicate and id 1 is new again.
    for (int n = 102; n <= 501; ++n) send(roll(id(n)), ana);
    EXPECT_TRUE(send(roll(id(2)), ana).body.contains("duplicate"));
    EXPECT_FALSE(send(roll(id(1)), ana).body.contains("duplicate"));  // pushed out: new again
}

TEST_F(RollsTest, TheNameIsTheStoredOne) {
    // Sharing again with a new name replaces the stored name used for later rolls.
    share(ana, {X}, "Brienne of Tarth");
    EXPECT_EQ(received(roll())["character"], "Brienne of Tarth");
}

TEST_F(RollsTest, DrainIsForTheWindowOnLoopbackOnly) {
    send(roll(), ana);
    // Without the window flag, and with any method other than GET, the drain route answers 404.
    EXPECT_EQ(call("GET", "/mobile/rolls", "", false).status, 404);
    EXPECT_EQ(call("POST", "/mobile/rolls").status, 404);
    // An Origin of another host, or a sec-fetch-site of cross-site or same-site, is answered as if
    // the route did not exist.
    for (const Headers& foreign :
         {Headers{{"origin", "http://evil.example:8766"}},
          Headers{{"sec-fetch-site", "cross-site"}}, Headers{{"sec-fetch-site", "same-site"}}}) {
        auto reply = call("GET", "/mobile/rolls", "", true, foreign);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.error(), "Not found.");
    }
    // A localhost Origin on the same port is accepted, and the roll sent at the start is still
    // queued.
    EXPECT_EQ(drain({{"origin", "http://localhost:8766"}}).size(), 1u);
}

TEST_F(RollsTest, ResetEmptiesRollsTheirIdsAndConditions) {
    send(roll(), ana);
    Headers window{{"origin", "http://127.0.0.1:8766"}};
    // The window reports conditions for X. The count of 1 confirms the host holds them before the
    // reset.
    ASSERT_EQ(call("POST", "/mobile/conditions",
                   Json{{"characters", {{{"id", X}, {"concentration", Json::object()}}}}}.dump(),
                   true, window)
                  .body["characters"],
              1);
    ASSERT_TRUE(host->resetLocalData());
    EXPECT_TRUE(drain().empty());
    // The phone pairs again and shares the same character: nothing of before comes back.
    const std::string again = pair("Ana");
    // After the reset a new share gets no table conditions, and the same roll id is new rather
    // than a duplicate.
    EXPECT_FALSE(share(again, {X}, "Brienne").body.contains("tableConditions"));
    EXPECT_EQ(send(roll(), again).body, Json({{"received", true}}));
}

}  // namespace
}  // namespace tolvane
