/*
 * Tests the portrait handling around an encounter create: the data-URL filter of the party
 * handoff, the split that takes the portraits list off a raw body, and the inbox that holds kept
 * pictures per operation. split returns the body without its portraits together with the entries
 * that name real combatants, and the inbox keeps such lists for at most fifty operations, evicting
 * the one least recently kept.
 */
#include "handoff/encounter_portraits.hpp"

#include <gtest/gtest.h>

#include "handoff/encounter_fixture.hpp"
#include "handoff/party_handoff.hpp"

namespace tolvane {

// Lets googletest print an EncounterPortrait as its JSON in failure messages.
void PrintTo(const EncounterPortrait& entry, std::ostream* out) {
    *out << json::write(toJson(entry));
}

namespace {

using namespace testing;

// Passes an address because cleanPortrait takes a pointer, and null is tested separately.
std::optional<std::string> clean(const Json& value) {
    return FraymarkPartyHandoff::cleanPortrait(&value);
}

// Only png, jpeg and webp data URLs with the exact lower-case prefix pass, at most 24000 bytes in
// total, with at least one base64 character, at most two '=' only at the end and nothing else, not
// whitespace, NUL, URL escapes or URL-safe letters; a passing text comes back unchanged.
TEST(CleanPortrait, AcceptsOnlyWholeBase64DataURLsOfThreeTypes) {
    const std::string png = "data:image/png;base64,";
    const struct {
        std::string text;
        bool passes;
    } cases[] = {
        {png + "AAAA", true},
        {"data:image/jpeg;base64,/9j/4AAQ", true},
        {"data:image/webp;base64,UklGRg==", true},
        {png + "AAAA=", true},
        {png + "AAA", true},  // the length need not be a multiple of four
        {png + "AAAA===", false},
        {png, false},
        {png + "=", false},
        {png + "==", false},
        {"data:image/gif;base64,R0lG", false},
        {"data:image/svg+xml;base64,PHN2Zz4=", false},
        {"data:text/html;base64,PGI+", false},
        {"DATA:image/png;base64,AAAA", false},
        {"data:image/PNG;base64,AAAA", false},
        {"data:image/png;BASE64,AAAA", false},
        {"data:image/jpg;base64,AAAA", false},
        {png + "AAAA\n", false},
        {"\n" + png + "AAAA", false},
        {png + "AAAA\r", false},
        {" " + png + "AAAA", false},
        {png + "AA AA", false},
        {png + "AA=A", false},
        {png + "AAAA%3D", false},
        {png + "-_-_", false},
        {png + "\xEF\xBC\xA1\xEF\xBC\xA1", false},  // full-width letters
        {"data:image/png;charset=utf-8;base64,AAAA", false},
        {"data:image/png,AAAA", false},
        {png + std::string("AAAA\0<svg onload=alert(1)>", 25), false},
        {png + std::string("AAAA\0", 5), false},
        {png + std::string(24000 - png.size(), 'A'), true},
        {png + std::string(24001 - png.size(), 'A'), false},
        {png + std::string(1000000, 'A'), false},
    };
    for (const auto& c : cases) {
        auto out = clean(c.text);
        EXPECT_EQ(out.has_value(), c.passes) << c.text.substr(0, 80);
        if (out) {
            EXPECT_EQ(*out, c.text);
        }
    }
    // Anything but a JSON string is refused, even an array holding a valid URL.
    for (const Json& other : {Json(1), Json(), Json::array({png + "AAAA"}), Json::object()})
        EXPECT_FALSE(clean(other));
    EXPECT_FALSE(FraymarkPartyHandoff::cleanPortrait(nullptr));
}

Json entry(const std::string& picture, Json ids) {
    return {{"portrait", picture}, {"instanceIds", std::move(ids)}};
}

// A body whose combatants are the given identifiers, with the given portrait list.
std::string bodyWith(const std::vector<std::string>& ids, const Json& portraits) {
    // The slash in operationId shows whether split rewrote the body, since the rewrite escapes it
    // as \/.
    Json body = {{"operationId", "x/y"}, {"combatants", Json::array()}};
    for (const auto& id : ids) body["combatants"].push_back({{"instanceId", id}});
    // A non-object combatant and one with a numeric instanceId name no one, so only the given ids
    // can receive pictures.
    body["combatants"].push_back("not an object");
    body["combatants"].push_back({{"instanceId", 7}});
    body["portraits"] = portraits;
    return json::write(body);
}

TEST(PortraitSplit, TakesTheListOffAndKeepsWellFormedEntries) {
    // Without "portraits", or when not an object, the bytes come back as they were.
    for (const std::string body :
         {"{ \"b\" : 1,\n \"a\": [ 1.50 ] }", "not json", "[1]", "{\"portraits\": [}",
          "\"portraits\"", " {\"a\":{\"portraits\":1}, \"b\" : \"\\\"portraits\" }",
          "{\"a\":1}{\"portraits\":[]}"}) {
        // Bodies without a top-level portraits key, not an object, broken or followed by more text
        // come back byte for byte, spacing and 1.50 included.
        auto split = EncounterPortraits::split(body);
        EXPECT_EQ(split.body, body);
        EXPECT_TRUE(split.portraits.empty());
    }
    // Any other value is removed and gives no entries; the body is written again.
    for (const char* value : {"null", "{}", "\"x\"", "7"}) {
        // A portraits value that is not an array is removed and gives no entries; the rewritten
        // body escapes the slash.
        auto split =
            EncounterPortraits::split(std::string(R"({ "z":"a/b", "portraits": )") + value + "}");
        EXPECT_EQ(split.body, R"({"z":"a\/b"})");
        EXPECT_TRUE(split.portraits.empty());
    }
    // An empty list is still removed, leaving an empty object.
    EXPECT_EQ(EncounterPortraits::split(R"({"portraits":[]})").body, "{}");
    // The key found however it is written: escaped, after a byte-order mark, after nesting
    // that holds the same word, or twice (the last one counts).
    const std::string found[] = {
        R"({"portr\u0061its": null, "z": 1})",
        "\xEF\xBB\xBF{\"portraits\":null,\"z\":1}",
        R"({"a":{"portraits":[1,"}"]},"b":["\"",{}], "portraits":null,"z":1})",
        R"({"z":1,"portraits":[],"portraits":null})",
    };
    // Each body has its top-level key removed however written, while the nested one and the string
    // holding the word are left alone.
    for (const auto& body : found) {
        auto split = EncounterPortraits::split(body);
        EXPECT_EQ(split.body.find("\"portraits\":null"), std::string::npos) << body;
        EXPECT_NE(split.body.find("\"z\":1"), std::string::npos) << body;
        EXPECT_NE(split.body, body);
    }

    const std::string a = uuidNumber(1), b = uuidNumber(2), c = uuidNumber(3);
    const std::string p1 = kPicture, p2 = kPicture2, gif = "data:image/gif;base64,R0lG";
    const struct {
        const char* what;
        Json list;
        std::vector<EncounterPortrait> kept;
    } cases[] = {
        {"two entries",
         Json::array({entry(p1, {a}), entry(p2, {b, c})}),
         {{p1, {a}}, {p2, {b, c}}}},
        {"third key", Json::array({{{"portrait", p1}, {"instanceIds", {a}}, {"x", 1}}}), {}},
        {"one key", Json::array({{{"portrait", p1}}}), {}},
        {"ids a string", Json::array({entry(p1, a)}), {}},
        {"refused picture", Json::array({entry(gif, {a}), entry(p2, {a})}), {{p2, {a}}}},
        {"no ids name a combatant", Json::array({entry(p1, {kOperation})}), {}},
        {"some ids name one", Json::array({entry(p1, {kOperation, b, 7, nullptr})}), {{p1, {b}}}},
        {"ids in other case",
         Json::array({entry(p1, {"00000000-0000-4000-8000-00000000000A"})}),
         {}},
        {"same combatant twice",
         Json::array({entry(p1, {a}), entry(p2, {a, b}), entry(p1, {a})}),
         {{p1, {a}}, {p2, {b}}}},
        {"an id twice in one entry", Json::array({entry(p1, {a, a})}), {{p1, {a, a}}}},
        {"not objects", Json::array({1, "x", nullptr, Json::array()}), {}},
    };
    // An entry needs exactly the two keys, an id array and an accepted picture; ids are kept only
    // if they match a combatant exactly, a combatant given a picture by an earlier entry is
    // dropped from later ones, an entry left with no id is dropped, but repeats within one entry
    // stay.
    for (const auto& row : cases) {
        auto split = EncounterPortraits::split(bodyWith({a, b, c}, row.list));
        EXPECT_EQ(split.portraits, row.kept) << row.what;
        EXPECT_EQ(split.body.find("portraits"), std::string::npos) << row.what;
        EXPECT_NE(split.body.find(R"("operationId":"x\/y")"), std::string::npos) << row.what;
    }
}

// Only the first twelve entries are examined, whatever they hold.
TEST(PortraitSplit, LooksAtTheFirstTwelveEntriesOnly) {
    std::vector<std::string> ids;
    Json thirteen = Json::array();
    for (int i = 1; i <= 13; ++i) {
        ids.push_back(uuidNumber(static_cast<std::uint64_t>(i)));
        thirteen.push_back(entry(kPicture, {ids.back()}));
    }
    auto split = EncounterPortraits::split(bodyWith(ids, thirteen));
    ASSERT_EQ(split.portraits.size(), 12u);
    EXPECT_EQ(split.portraits.back().instanceIds, std::vector<std::string>{ids[11]});
    // An invalid first entry still leaves only entries two to twelve to be examined.
    thirteen[0]["portrait"] = "data:image/gif;base64,R0lG";
    split = EncounterPortraits::split(bodyWith(ids, thirteen));
    ASSERT_EQ(split.portraits.size(), 11u);
    EXPECT_EQ(split.portraits.front().instanceIds, std::vector<std::string>{ids[1]});
    EXPECT_EQ(split.portraits.back().instanceIds, std::vector<std::string>{ids[11]});
}

std::vector<EncounterPortrait> pictures(const std::string& id) {
    return {{kPicture, {id}}};
}

// The inbox holds at most fifty operations in order of last keep; keeping again moves an operation
// to the newest place and an empty list is ignored.
TEST(PortraitInbox, KeepsFiftyOperationsAndEvictsTheOldest) {
    EncounterPortraitInbox inbox;
    inbox.keep("a", pictures("1"));
    inbox.keep("a", {});  // an empty list leaves the earlier one
    ASSERT_TRUE(inbox.get("a"));
    EXPECT_EQ(*inbox.get("a"), pictures("1"));
    inbox.keep("a", pictures("2"));
    EXPECT_EQ(*inbox.get("a"), pictures("2"));
    EXPECT_EQ(inbox.count(), 1u);

    for (int i = 0; i < 49; ++i) inbox.keep("op" + std::to_string(i), pictures("x"));
    EXPECT_EQ(inbox.count(), 50u);
    inbox.keep("a", pictures("3"));  // moves "a" to the newest place
    // op49 is the 51st operation, so the oldest, op0, is evicted while the just-moved "a" stays.
    inbox.keep("op49", pictures("x"));
    EXPECT_EQ(inbox.count(), 50u);
    EXPECT_FALSE(inbox.get("op0"));
    ASSERT_TRUE(inbox.get("a"));
    // op50 to op97 are 48 more, evicting op1 to op48; "a" is then the oldest, so op98 evicts it.
    for (int i = 50; i < 98; ++i) inbox.keep("op" + std::to_string(i), pictures("x"));
    EXPECT_TRUE(inbox.get("a"));
    inbox.keep("op98", pictures("x"));
    EXPECT_FALSE(inbox.get("a"));

    // Dropping an unknown operation does nothing; dropping op98 leaves 49.
    inbox.drop("op98");
    inbox.drop("never held");
    EXPECT_FALSE(inbox.get("op98"));
    EXPECT_EQ(inbox.count(), 49u);
    inbox.clear();
    EXPECT_EQ(inbox.count(), 0u);
    EXPECT_FALSE(inbox.get("op97"));
}

}  // namespace
}  // namespace tolvane
