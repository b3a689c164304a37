/*
 * Tests the conditions report that the local window posts. cleanConditionText and cleanConditions
 * clean and validate the body. The ConditionsTest fixture posts it to /mobile/conditions and reads
 * back, through share, the tableConditions each phone receives. An accepted report replaces the
 * last one, and any bad part refuses it whole. A phone sees conditions only for the characters it
 * shares, sorted by id and while fresh.
 */
#include <gtest/gtest.h>

#include "phone/phone_host_fixture.hpp"

namespace tolvane {
namespace {

using testing::PhoneHostTest;

// X, Y and Z differ only in their last digit, so they sort X, Y, Z, which the ordering test relies
// on.
const std::string X = "3f2a9c1e-0000-4000-8000-00000000000a";
const std::string Y = "3f2a9c1e-0000-4000-8000-00000000000b";
const std::string Z = "3f2a9c1e-0000-4000-8000-00000000000c";
constexpr const char* badBody =
    "Send {characters: [...]} with the conditions the player window shows for phone characters.";

// A missing result from cleanConditions means the whole body was refused.
std::optional<std::map<std::string, Json>> clean(const std::string& body) {
    return PhoneSessionHost::cleanConditions(json::parse(body).value());
}

Json elements(std::size_t count, const Json& element) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back(element);
    return list;
}

// Runs of controls and white space, NUL included, become one space, and the ends are trimmed. The
// cut comes after that and counts characters: 39 x plus " z" at limit 40 keeps the space. A letter
// with its combining mark counts once, so limit 2 keeps two marked e's.
TEST(PhoneConditionText, ControlsAndWhiteSpaceCollapseAndTheCutCountsCharacters) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string cleaned;
    };
    const Case cases[] = {
        {"  Poisoned\nbad  ", 40, "Poisoned bad"},
        {"a\xC2\xA0"
         "b",
         40, "a b"},  // no-break space
        {"a\xE3\x80\x80"
         "b",
         40, "a b"},             // ideographic space
        {"\xC2\x85x", 40, "x"},  // next line
        {"a\xE2\x80\xA8\xE2\x80\x83"
         "b",
         40, "a b"},  // line separator, em space
        {"a\x01\x02"
         "b\x7F"
         "c\xC2\x9F"
         "d",
         40, "a b c d"},
        {"a\xE2\x80\x8B"
         "b",
         40,
         "a\xE2\x80\x8B"
         "b"},  // zero width space is no white space
        {std::string("a\0b", 3), 40, "a b"},
        {"\x01\t ", 40, ""},
        {std::string(50, 'x'), 40, std::string(40, 'x')},
        {std::string(39, 'x') + " z", 40, std::string(39, 'x') + " "},
        {"e\xCC\x81"
         "e\xCC\x81"
         "e",
         2,
         "e\xCC\x81"
         "e\xCC\x81"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PhoneSessionHost::cleanConditionText(c.text, c.limit), c.cleaned) << c.text;
    }
}

// Each case changes one part of a valid body. A single fault refuses the whole body rather than
// skipping the bad element.
TEST(PhoneConditionRules, BodiesThatAreRefusedWhole) {
    const Json condition = {{"name", "Poisoned"}, {"rounds", 3}};
    const Json element = {{"id", X}, {"conditions", {condition}}};
    auto body = [](Json characters) { return Json{{"characters", std::move(characters)}}.dump(); };
    auto withMember = [&](const char* key, Json value) {
        Json e = element;
        e[key] = std::move(value);
        return body({e});
    };
    auto withCondition = [&](const char* key, Json value) {
        Json c = condition;
        c[key] = std::move(value);
        return withMember("conditions", {c});
    };
    struct Case {
        const char* what;
        std::string body;
        bool accepted;
    };
    // Limits shown: 60 characters, 24 conditions each, and ids of 16 to 100 characters with
    // hyphens counting toward 16. rounds must be an integer from 0 to 999. A name must keep
    // something after cleaning. concentration is null or holds only a text label. Unknown keys are
    // refused at every level.
    const Case cases[] = {
        {"empty list", body(Json::array()), true},
        {"another top-level key", R"({"characters":[],"x":1})", false},
        {"empty object", "{}", false},
        {"characters not a list", R"({"characters":{}})", false},
        {"60 characters", body(elements(60, element)), true},
        {"61 characters", body(elements(61, element)), false},
        {"24 conditions", withMember("conditions", elements(24, condition)), true},
        {"25 conditions", withMember("conditions", elements(25, condition)), false},
        {"null conditions", withMember("conditions", nullptr), false},
        {"element not an object", body({7}), false},
        {"empty element", body({Json::object()}), false},
        {"unknown element key", withMember("x", 1), false},
        {"no id", body({{{"conditions", Json::array()}}}), false},
        {"id of 15", withMember("id", X.substr(0, 15)), false},
        {"id with g", withMember("id", "g" + X.substr(1)), false},
        {"id of 101", withMember("id", std::string(101, 'a')), false},
        {"id of 100", withMember("id", std::string(100, 'a')), true},
        {"id of 16 with hyphens", withMember("id", "0123-4567-89ab-c"), true},
        {"id with a line feed", withMember("id", X + "\n"), false},
        {"condition not an object", withMember("conditions", {"Poisoned"}), false},
        {"unknown condition key", withCondition("x", 1), false},
        {"no name", withMember("conditions", {{{"rounds", 1}}}), false},
        {"name not text", withCondition("name", 5), false},
        {"name of spaces", withCondition("name", "   "), false},
        {"name of controls", withCondition("name", std::string("\0\x01", 2)), false},
        {"rounds 999", withCondition("rounds", 999), true},
        {"rounds 1000", withCondition("rounds", 1000), false},
        {"rounds -1", withCondition("rounds", -1), false},
        {"rounds 2.5", withCondition("rounds", 2.5), false},
        {"rounds as text", withCondition("rounds", "3"), false},
        {"rounds as Boolean", withCondition("rounds", true), false},
        {"null concentration", withMember("concentration", nullptr), true},
        {"concentration not an object", withMember("concentration", "x"), false},
        {"label a number", withMember("concentration", {{"label", 5}}), false},
        {"unknown concentration key", withMember("concentration", {{"label", "x"}, {"y", 1}}),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean(c.body).has_value(), c.accepted) << c.what;
    }
}

// An entry with something to keep replaces an earlier one with its id whole, so X keeps only its
// last label. Entries with nothing to keep, like Z and the second Y, change nothing, and an empty
// concentration becomes an empty label.
TEST(PhoneConditionRules, WhatIsKept) {
    const std::string body =
        Json{{"characters",
              {{{"id", X},
                {"conditions",
                 {{{"name", "  Poisoned\nbad  "}},
                  {{"name", std::string(50, 'p')}, {"rounds", nullptr}},
                  {{"name", "Stunned"}, {"rounds", 2.0}}}},
                {"concentration", {{"label", std::string(70, 'l')}}}},
               {{"id", Y}, {"concentration", Json::object()}},
               {{"id", Y}},  // nothing to keep: the earlier entry stays
               {{"id", Z}, {"conditions", Json::array()}, {"concentration", nullptr}},
               {{"id", X}, {"concentration", {{"label", " Bless "}}}}}}}
            .dump();
    auto kept = clean(body);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, (std::map<std::string, Json>{{X, {{"concentration", {{"label", "Bless"}}}}},
                                                  {Y, {{"concentration", {{"label", ""}}}}}}));
    // The first X entry alone: names are cut to 40 and labels to 60, a missing rounds becomes
    // null, and 2.0 becomes 2.
    kept = clean(Json{{"characters",
                       {{{"id", X},
                         {"conditions",
                          {{{"name", "  Poisoned\nbad  "}},
                           {{"name", std::string(50, 'p')}, {"rounds", nullptr}},
                           {{"name", "Stunned"}, {"rounds", 2.0}}}},
                         {"concentration", {{"label", std::string(70, 'l')}}}}}}}
                     .dump());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->at(X), Json({{"conditions",
                                  {{{"name", "Poisoned bad"}, {"rounds", nullptr}},
                                   {{"name", std::string(40, 'p')}, {"rounds", nullptr}},
                                   {{"name", "Stunned"}, {"rounds", 2}}}},
                                 {"concentration", {{"label", std::string(60, 'l')}}}}));
}

class ConditionsTest : public PhoneHostTest {
  public:
    testing::PhoneReply report(const std::string& body, bool local = true,
                               const char* origin = "http://127.0.0.1:8766") {
        Headers headers;
        if (origin) headers["origin"] = origin;
        return call("POST", "/mobile/conditions", body, local, headers);
    }
    static std::string poisoned(const std::vector<std::string>& ids) {
        Json characters = Json::array();
        for (const auto& id : ids) {
            characters.push_back(
                {{"id", id}, {"conditions", {{{"name", "Poisoned"}, {"rounds", 3}}}}});
        }
        return Json{{"characters", characters}}.dump();
    }
};

// Only a local request whose Origin is exactly the own http address with port 8766 may report.
// Unlike pageRequest, an upper-case scheme is refused here. Every refusal is the same 403, and GET
// is 404.
TEST_F(ConditionsTest, OnlyTheWindowMayReport) {
    build();
    struct Case {
        bool local;
        const char* origin;
        int status;
    };
    const Case cases[] = {
        {true, "http://127.0.0.1:8766", 200},
        {true, "http://localhost:8766", 200},
        {true, nullptr, 403},
        {true, "", 403},
        {true, "http://127.0.0.1:8766/", 403},
        {true, "HTTP://127.0.0.1:8766", 403},
        {true, "null", 403},
        {true, "http://127.0.0.1:87660", 403},
        {false, "http://127.0.0.1:8766", 403},
        {false, nullptr, 403},
    };
    for (const auto& c : cases) {
        auto reply = report(R"({"characters":[]})", c.local, c.origin);
        EXPECT_EQ(reply.status, c.status) << c.origin;
        if (c.status == 403) {
            EXPECT_EQ(reply.error(), "Send conditions from the local Fraymark GM window.");
        }
    }
    EXPECT_EQ(call("GET", "/mobile/conditions").status, 404);
}

TEST_F(ConditionsTest, ReportsKeepSharedCharactersAndReplaceTheLastOne) {
    build();
    const std::string ana = pair("Ana");
    share(ana, {X});
    auto reply = report(poisoned({X, Y}));
    EXPECT_EQ(reply.status, 200);
    // Y is reported but shared by no phone, so only X is counted.
    EXPECT_EQ(reply.body, Json({{"characters", 1}}));
    EXPECT_EQ(share(ana, {X}).body["tableConditions"],
              Json({{{"id", X}, {"conditions", {{{"name", "Poisoned"}, {"rounds", 3}}}}}}));

    // A refused report leaves the last one in force.
    std::string padded = R"({"characters":[]})";
    // Exactly 64000 bytes is accepted, and one more space is refused.
    padded.append(64000 - padded.size(), ' ');
    for (const std::string& bad : {padded + " ", std::string("[]"), std::string("{"),
                                   std::string(R"({"characters":null})")}) {
        auto refused = report(bad);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.error(), badBody);
    }
    EXPECT_TRUE(share(ana, {X}).body.contains("tableConditions"));
    // An accepted empty report replaces the last, so the key disappears.
    EXPECT_EQ(report(padded).body, Json({{"characters", 0}}));
    EXPECT_FALSE(share(ana, {X}).body.contains("tableConditions"));
}

TEST_F(ConditionsTest, EachPhoneGetsItsOwnFreshConditionsInIdOrder) {
    build();
    const std::string ana = pair("Ana");
    const std::string bo = pair("Bo");
    const std::string cy = pair("Cy");
    share(ana, {Z, X});
    share(bo, {Y});
    share(cy, {"3f2a9c1e-0000-4000-8000-0000000000ff"});
    const std::int64_t reported = now;
    ASSERT_EQ(report(poisoned({Z, Y, X})).body["characters"], 3);

    // Reported as Z, Y, X, Ana's come back sorted by id. Cy shares nothing reported, so the key is
    // left out.
    auto own = share(ana, {Z, X}).body["tableConditions"];
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0]["id"], X);
    EXPECT_EQ(own[1]["id"], Z);
    EXPECT_EQ(share(bo, {Y}).body["tableConditions"].size(), 1u);
    EXPECT_FALSE(
        share(cy, {"3f2a9c1e-0000-4000-8000-0000000000ff"}).body.contains("tableConditions"));

    struct Case {
        std::int64_t at;
        bool fresh;
    };
    // A report stays fresh up to 90000 after it on the fixture clock, even with the clock set
    // before it. It is gone at 90001.
    for (const Case c : {Case{reported + 90000, true}, Case{reported + 90001, false},
                         Case{reported - 5000, true}}) {
        now = c.at;
        EXPECT_EQ(share(bo, {Y}).body.contains("tableConditions"), c.fresh) << c.at - reported;
    }
}

TEST_F(ConditionsTest, UnpairingDropsThatPhonesConditions) {
    build();
    const std::string ana = pair("Ana");
    const std::string bo = pair("Bo");
    share(ana, {X});
    share(bo, {Y});
    report(poisoned({X, Y}));
    // Unpairing Ana drops the conditions reported for her characters, so Bo's later share of X
    // gets only Y's.
    ASSERT_EQ(phone("/mobile/unpair", ana).status, 200);
    // Bo takes the id over: the conditions reported for Ana's character are not his.
    auto reply = share(bo, {X, Y});
    ASSERT_EQ(reply.body["tableConditions"].size(), 1u);
    EXPECT_EQ(reply.body["tableConditions"][0]["id"], Y);
}

}  // namespace
}  // namespace tolvane
