/*
 * Checks StatSnapshotSanitizer on snapshots built around its format string. Text fields are
 * trimmed and capped in characters, and unknown keys and bad values are dropped. A snapshot left
 * with only format and ruleset is removed whole, which clean reports as an empty optional. Later
 * tests check that features are cut from the end to fit maxBytes of written JSON, that sanitizing
 * twice changes nothing, and that sanitizeEncounterBody rewrites only bodies with snapshots in a
 * combatants array.
 */
#include "handoff/stat_snapshot_sanitizer.hpp"

#include <gtest/gtest.h>

#include "handoff/encounter_fixture.hpp"
#include "handoff/encounter_stat_snapshot.hpp"

namespace tolvane {
namespace {

using Sanitizer = StatSnapshotSanitizer;
using testing::repeat;

// Text that fails to parse fails the test but yields a null Json, so the remaining checks still
// run.
Json parsed(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

// A snapshot with the format and the given fields; nothing when it was removed.
std::optional<Json> clean(const Json& fields) {
    // The format goes in first and update merges the fields over it, so a field named format would
    // replace it.
    Json snapshot = {{"format", Sanitizer::format}};
    snapshot.update(fields);
    return Sanitizer::sanitize(&snapshot);
}

// Size is trimmed of the listed spaces at its ends and refused for a control or format character
// anywhere, a tab at either end included. It is capped at 60 characters, not bytes: 60 two-byte
// characters are kept, and a letter with a combining mark counts once, so 60 pairs pass and 61
// fail.
TEST(StatSnapshotSanitizer, CleanTextTable) {
    const std::string zwj = "\xE2\x80\x8D";
    const struct {
        Json value;
        std::optional<std::string> stored;
    } cases[] = {
        {"  Large  ", "Large"},
        {"\xC2\xA0Large\xE3\x80\x80", "Large"},  // no-break and ideographic spaces
        {"\xE2\x80\xA8Large\xC2\x85", "Large"},  // line separator, NEL
        {"\r\nLarge\n", "Large"},
        {"\x0BLarge\x0C", "Large"},
        {"\tLarge", std::nullopt},  // a tab is not trimmed: a control
        {"Large\t", std::nullopt},
        {"La\trge", std::nullopt},
        {"La\nrge", std::nullopt},
        {"La" + zwj + "rge", std::nullopt},  // format character
        {"\xE2\x80\xAE"
         "egral",
         std::nullopt},                       // bidi override
        {"La\xE2\x80\x8Brge", std::nullopt},  // zero-width space
        {"La\xC2\xADrge", std::nullopt},      // soft hyphen
        {std::string("Lar\0ge", 6), std::nullopt},
        {"La\x7Frge", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {3, std::nullopt},
        {Json::array({"Large"}), std::nullopt},
        {nullptr, std::nullopt},
        {true, std::nullopt},
        {repeat("x", 60), repeat("x", 60)},
        {repeat("x", 61), std::nullopt},
        {" " + repeat("\xC3\xA9", 60) + " ", repeat("\xC3\xA9", 60)},  // characters, not bytes
        {repeat("e\xCC\x81", 60), repeat("e\xCC\x81", 60)},
        {repeat("e\xCC\x81", 61), std::nullopt},
    };
    for (const auto& c : cases) {
        auto out = clean({{"size", c.value}});
        if (c.stored) {
            ASSERT_TRUE(out) << c.value.dump();
            EXPECT_EQ((*out)["size"], *c.stored) << c.value.dump();
        } else {
            // Size was the only field: the whole snapshot goes.
            EXPECT_FALSE(out) << c.value.dump();
        }
    }
    // A line separator inside a text is neither a control nor a format character.
    EXPECT_EQ((*clean({{"speed",
                        "30 ft.\xE2\x80\xA8"
                        "fly 60 ft."}}))["speed"],
              "30 ft.\xE2\x80\xA8"
              "fly 60 ft.");
}

// For each textLimits entry, exactly the limit passes, while one character more removes the
// snapshot, since that field is its only one.
TEST(StatSnapshotSanitizer, TextLimitsPerField) {
    for (const auto& [key, limit] : Sanitizer::textLimits) {
        const std::string name(key);
        EXPECT_TRUE(clean({{name, repeat("a", limit)}})) << name;
        EXPECT_FALSE(clean({{name, repeat("a", limit + 1)}})) << name;
    }
    EXPECT_EQ((*clean({{"challengeRating", "1/2"}}))["challengeRating"], "1/2");
}

// The format must match exactly; trailing space, upper case, a number or no format each remove the
// snapshot despite a valid size.
TEST(StatSnapshotSanitizer, FormatRulesetAndIdentityOnly) {
    const Json base = {{"size", "Small"}};
    for (Json format :
         {Json("tolvane-stat-snapshot-v1 "), Json("TOLVANE-STAT-SNAPSHOT-V1"), Json(1), Json()}) {
        Json snapshot = base;
        if (!format.is_null()) snapshot["format"] = format;
        EXPECT_FALSE(Sanitizer::sanitize(&snapshot)) << format.dump();
    }
    // Kept rulesets start with a lower-case letter or a digit, use only lower-case letters,
    // digits, '.', '-', ':' and '_', and run to at most 64; a refused ruleset drops only that key.
    const struct {
        std::string ruleset;
        bool kept;
    } rulesets[] = {
        {"srd-5.1", true},
        {"srd:2024_v2.1", true},
        {"a", true},
        {"0", true},
        {repeat("a", 64), true},
        {repeat("a", 65), false},
        {"srd\n", false},
        {"srd ", false},
        {"Srd", false},
        {"-srd", false},
        {" srd", false},
        {"\xC5\xBFrd", false},
        {std::string("srd\0x", 5), false},
        {"", false},
        {".srd", false},
        {"srd/5", false},
    };
    for (const auto& c : rulesets) {
        auto out = clean({{"ruleset", c.ruleset}, {"size", "Small"}});
        ASSERT_TRUE(out);
        EXPECT_EQ(out->contains("ruleset"), c.kept) << c.ruleset;
        if (c.kept) {
            EXPECT_EQ((*out)["ruleset"], c.ruleset);
        }
    }
    // Format and ruleset alone keep nothing useful.
    EXPECT_FALSE(clean({{"ruleset", "srd"}}));
    EXPECT_FALSE(clean({{"ruleset", "srd"}, {"size", 7}, {"unknown", "x"}}));
    Json empty = Json::object();
    EXPECT_FALSE(Sanitizer::sanitize(&empty));
    EXPECT_FALSE(Sanitizer::sanitize(nullptr));
    Json list = Json::array({"format"});
    EXPECT_FALSE(Sanitizer::sanitize(&list));
}

TEST(StatSnapshotSanitizer, AbilitiesAndDefenses) {
    // Only known ability keys with whole values from 1 to 30 stay: 10.0 becomes the integer 10,
    // while true, 10.5, the string "10", 0 and luck go.
    auto out = clean({{"abilities", parsed(R"({"str":true,"dex":10.0,"con":10.5,"int":"10",
                                               "wis":0,"cha":30,"luck":12})")}});
    ASSERT_TRUE(out);
    EXPECT_EQ(json::write((*out)["abilities"]), R"({"cha":30,"dex":10})");
    EXPECT_TRUE((*out)["abilities"]["dex"].is_number_integer());

    // 1e1 is kept as 10; -0, 30.0000001, 31 and null go; 1 is the lowest kept value.
    out = clean({{"abilities", parsed(R"({"str":1e1,"dex":-0,"con":30.0000001,"int":31,
                                          "wis":null,"cha":1})")}});
    EXPECT_EQ(json::write((*out)["abilities"]), R"({"cha":1,"str":10})");

    // An abilities value with nothing valid left is removed, while size keeps the snapshot.
    for (const char* abilities : {"[]", "\"x\"", "{}", R"({"str":false,"dex":0})"}) {
        EXPECT_FALSE(
            clean({{"abilities", parsed(abilities)}, {"size", "S"}})->contains("abilities"))
            << abilities;
    }

    // Defenses keep only listed keys with string values, trimmed; the array, the empty string and
    // other are dropped.
    out = clean({{"defenses", parsed(R"({"resistances":["fire"],"vulnerabilities":" cold ",
                                         "damageImmunities":"","other":"x"})")}});
    EXPECT_EQ(json::write((*out)["defenses"]), R"({"vulnerabilities":"cold"})");
    EXPECT_FALSE(clean({{"defenses", parsed(R"({"resistances":["fire"]})")}}));
    EXPECT_TRUE(clean({{"defenses", {{"resistances", repeat("r", 300)}}}}));
    EXPECT_FALSE(clean({{"defenses", {{"resistances", repeat("r", 301)}}}}));
}

// The section must be a listed name exactly, and a name of at most 120 characters after trimming
// is required. A text that is over 600 characters or is not a string loses only the text.
TEST(StatSnapshotSanitizer, FeaturesAreCheckedInOrderAndOnlyTheFirst24) {
    const Json valid = {{"section", "action"}, {"name", " Bite "}, {"text", "Melee."}};
    const struct {
        const char* what;
        Json feature;
        std::optional<std::string> written;
    } cases[] = {
        {"valid", valid, R"({"name":"Bite","section":"action","text":"Melee."})"},
        {"section case", {{"section", "Action"}, {"name", "Bite"}}, std::nullopt},
        {"other section", {{"section", "lair"}, {"name", "Bite"}}, std::nullopt},
        {"padded section", {{"section", " trait"}, {"name", "Bite"}}, std::nullopt},
        {"no name", {{"section", "trait"}}, std::nullopt},
        {"long name", {{"section", "trait"}, {"name", repeat("n", 121)}}, std::nullopt},
        {"name of 120",
         {{"section", "trait"}, {"name", repeat("n", 120)}},
         R"({"name":")" + repeat("n", 120) + R"(","section":"trait"})"},
        {"long text",
         {{"section", "reaction"}, {"name", "Parry"}, {"text", repeat("t", 601)}},
         R"({"name":"Parry","section":"reaction"})"},
        {"numeric text",
         {{"section", "bonusAction"}, {"name", "Dash"}, {"text", 3}},
         R"({"name":"Dash","section":"bonusAction"})"},
        {"null text",
         {{"section", "legendaryAction"}, {"name", "Tail"}, {"text", nullptr}},
         R"({"name":"Tail","section":"legendaryAction"})"},
        {"not an object", "action", std::nullopt},
    };
    for (const auto& c : cases) {
        auto out = clean({{"features", Json::array({c.feature})}, {"size", "S"}});
        ASSERT_TRUE(out);
        if (c.written) {
            EXPECT_EQ(json::write((*out)["features"]), "[" + *c.written + "]") << c.what;
        } else {
            EXPECT_FALSE(out->contains("features")) << c.what;
        }
    }
    // Only the first 24 elements are looked at, even when all of them are dropped.
    Json thirty = Json::array();
    // Twenty-four features in an unknown section fill the window, so the six valid ones after them
    // are never read and the snapshot is removed.
    for (int i = 0; i < 24; ++i) thirty.push_back({{"section", "lair"}, {"name", "x"}});
    for (int i = 0; i < 6; ++i) thirty.push_back(valid);
    EXPECT_FALSE(clean({{"features", thirty}}));
    Json many = Json::array();
    // Thirty valid features are cut to the first 24, the last named 23.
    for (int i = 0; i < 30; ++i)
        many.push_back({{"section", "trait"}, {"name", std::to_string(i)}});
    auto out = clean({{"features", many}});
    ASSERT_EQ((*out)["features"].size(), 24u);
    EXPECT_EQ((*out)["features"][23]["name"], "23");
}

TEST(StatSnapshotSanitizer, SizeBoundCountsTheWrittenBytesWithEscapedSlashes) {
    // Feature texts of 600 characters of three bytes each: about 1.8 kB per feature.
    Json features = Json::array();
    for (int i = 0; i < 24; ++i)
        features.push_back({{"section", "action"},
                            {"name", "F" + std::to_string(i)},
                            {"text", repeat("\xE2\x82\xAC", 600)}});
    // At about 1.8 kB each, four features fit in maxBytes but five would need about 9 kB, so
    // features are dropped from the end and the first four stay in order.
    auto out = clean({{"features", features}, {"size", "Large"}});
    ASSERT_TRUE(out);
    const auto& kept = (*out)["features"];
    EXPECT_EQ(kept.size(), 4u);
    EXPECT_LE(json::write(*out).size(), Sanitizer::maxBytes);
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i]["name"], "F" + std::to_string(i));

    // Six features of 600 slashes (1200 bytes each once written as "\/"), and a seventh whose
    // text fills the block to exactly 8192 bytes.
    Json snapshot = {{"format", Sanitizer::format}, {"features", Json::array()}};
    for (int i = 0; i < 6; ++i)
        snapshot["features"].push_back(
            {{"section", "trait"}, {"name", "N"}, {"text", repeat("/", 600)}});
    snapshot["features"].push_back({{"section", "trait"}, {"name", "N"}, {"text", ""}});
    // room is what the block still lacks; each slash writes two bytes, so room / 2 slashes plus an
    // 'a' when room is odd fill it exactly, e.g. room 501 gives 250 slashes and one 'a'.
    const std::size_t room = Sanitizer::maxBytes - json::write(snapshot).size();
    // Keeps the seventh text under 600 characters so that it is not dropped for length instead.
    ASSERT_LT(room / 2 + 1, 600u);
    snapshot["features"][6]["text"] = repeat("/", room / 2) + repeat("a", room % 2);
    ASSERT_EQ(json::write(snapshot).size(), Sanitizer::maxBytes);
    auto fits = Sanitizer::sanitize(&snapshot);
    ASSERT_TRUE(fits);
    EXPECT_EQ(*fits, snapshot);

    // One "/" more is one byte in the text and two written: the last feature goes.
    snapshot["features"][6]["text"] = "/" + snapshot["features"][6]["text"].get<std::string>();
    auto over = Sanitizer::sanitize(&snapshot);
    ASSERT_TRUE(over);
    // At maxBytes plus one, only the last feature goes.
    EXPECT_EQ((*over)["features"].size(), 6u);
}

TEST(StatSnapshotSanitizer, LongClustersCanPushEvenAFeaturelessBlockOut) {
    // 200 characters, each a letter with 20 combining marks: 8200 bytes of speed.
    const std::string heavy = repeat("a" + repeat("\xCC\x81", 20), 200);
    // Each character is 41 bytes, 1 for the letter and 2 for each of 20 marks; 200 make 8200
    // bytes, over the block limit with no feature to drop, while 150 make 6150 and fit.
    EXPECT_FALSE(clean({{"speed", heavy}}));
    EXPECT_TRUE(clean({{"speed", repeat("a" + repeat("\xCC\x81", 20), 150)}}));
}

TEST(StatSnapshotSanitizer, IsIdempotentAndKeepsOnlyListedKeys) {
    // hp is not a listed key and goes, as does x inside the feature.
    auto once = clean(parsed(R"j({"ruleset":"srd","size":" Small ","creatureType":"humanoid",
        "armorClass":"15 (leather)","speed":"30 ft.","senses":"darkvision 60 ft.",
        "challengeRating":"1/4","hp":"7","abilities":{"str":8,"dex":14.0},
        "defenses":{"resistances":"fire"},
        "features":[{"section":"action","name":"Scimitar","text":"+4 to hit","x":1}]})j"));
    ASSERT_TRUE(once);
    EXPECT_FALSE(once->contains("hp"));
    EXPECT_FALSE((*once)["features"][0].contains("x"));
    auto twice = Sanitizer::sanitize(&*once);
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, *once);
    // And it decodes into the stored record.
    EncounterStatSnapshot record;
    // Reading the block into the record turns dex 14.0 into 14, and toJson gives the same block
    // back.
    ASSERT_TRUE(read(*once, record));
    EXPECT_EQ(record.size, "Small");
    EXPECT_EQ(record.abilities->dex, 14);
    EXPECT_EQ(toJson(record), *once);
}

TEST(StatSnapshotSanitizer, EncounterBodyRebuildsOrRemovesEachSnapshot) {
    // These come back byte for byte, spacing and 1.50 included: not JSON, combatants that are not
    // an array, an array at top level, combatants without statSnapshot, and a snapshot under
    // another key.
    const std::string untouched[] = {
        "not json",
        R"({"combatants":"x"})",
        R"([{"statSnapshot":{}}])",
        "{ \"combatants\" : [ {\"name\":\"a\"}, 1 ], \"z\":1.50 }",
        R"({"combatant":[{"statSnapshot":null}]})",
    };
    for (const auto& body : untouched) EXPECT_EQ(Sanitizer::sanitizeEncounterBody(body), body);

    // Here each snapshot is rebuilt or removed. Null and the string lose the key, c keeps a
    // trimmed size without junk, and d and 7 pass through. The rewritten body escapes the slash in
    // x/y.
    const std::string body = R"({"operationId":"x/y","combatants":[
        {"name":"a","statSnapshot":null},
        {"name":"b","statSnapshot":"x"},
        {"name":"c","statSnapshot":{"format":"tolvane-stat-snapshot-v1","size":" Tiny ","junk":1}},
        {"name":"d"},
        7]})";
    EXPECT_EQ(Sanitizer::sanitizeEncounterBody(body),
              R"({"combatants":[{"name":"a"},{"name":"b"},{"name":"c","statSnapshot":)"
              R"({"format":"tolvane-stat-snapshot-v1","size":"Tiny"}},{"name":"d"},7],)"
              R"("operationId":"x\/y"})");
}

}  // namespace
}  // namespace tolvane
