/*
 * Tests the session state's text form and how the host loads and saves it. PhoneState tests build
 * a fully populated state with edge values. They check that encode is compact and escapes exactly
 * what JSON needs, and that decode round-trips and rejects anything out of form. Fixture tests
 * build a host over a prepared folder and file. They check first launch, removal of temporary
 * leftovers, an unreadable file, file permissions, conversion of plain tokens to digests, and how
 * failed writes are refused, undone and logged.
 */
#include "phone/phone_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "phone/phone_host_fixture.hpp"

namespace tolvane {
namespace {

using testing::digestOf;
using testing::PhoneHostTest;

// Fills every member with awkward values. Names carry quotes, backslashes, a line feed, a control
// byte and a multi-byte character; one name is empty. It also holds the int64 extremes, 1e300, ids
// differing only in case, an empty change list and all optional maps.
PhoneState fullState() {
    const std::string a = digestOf("token-a");
    const std::string b = digestOf("token-b");
    PhoneState s;
    s.pairingCode = "004217";
    s.tokens = {{a, "Ana \"the\" \\bold\\ \n\x01 \xF0\x9F\x98\x80 a/b"}, {b, ""}};
    // Character members in order: id, name, hit points {current, max, temp}, revision, owner
    // digest. current may exceed max here.
    s.characters["0123456789abcdef-0001"] = {
        "0123456789abcdef-0001", "Brienne", {8, 20, 0}, 9223372036854775807, a};
    s.characters["0123456789ABCDEF-0002"] = {"0123456789ABCDEF-0002", "Émile", {30, 20, 5}, 1, b};
    s.changes[a] = {{"op-1", "0123456789abcdef-0001", {8, 20, 0}, 2},
                    {"op-2", "0123456789abcdef-0001", {0, 20, 0}, 3}};
    s.changes[b] = {};
    s.processedOperations = {"op-1", "op-2"};
    s.generationJobs = std::map<std::string, PhoneGenerationJob>{
        {"job-1", {a, "0123456789abcdef-0001", 1765900000.25}},
        {"job-2", {b, "0123456789ABCDEF-0002", 0.1}}};
    s.generationEpochs = std::map<std::string, std::int64_t>{
        {a + ":0123456789abcdef-0001", -9223372036854775807 - 1}, {b + ":x", 3}};
    s.checkIns = std::map<std::string, double>{{a, 1765900000.123}, {b, 1e300}};
    s.pairedAt = std::map<std::string, double>{{a, 1765899000}};
    return s;
}

TEST(PhoneStateForm, EncodesCompactlyAndDecodesToItself) {
    PhoneState s = fullState();
    std::string text = s.encode();
    // No separator is followed by a space; none of the values contains ": " or ", ", so a hit
    // means spacing.
    EXPECT_EQ(text.find(": "), std::string::npos);
    EXPECT_EQ(text.find(", "), std::string::npos);
    auto back = PhoneState::decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);

    // Absent optional maps are left out, never written as null.
    s.generationJobs.reset();
    s.generationEpochs.reset();
    s.checkIns.reset();
    s.pairedAt.reset();
    auto keys = json::parse(s.encode()).value();
    EXPECT_EQ(keys.size(), 5u);
    EXPECT_EQ(PhoneState::decode(s.encode()), s);
}

// Text is passed over a word of eight bytes at a time: a byte that needs an escape must be
// escaped wherever it falls in a word, also after multi-byte characters, and nothing else may
// change.
TEST(PhoneStateForm, EscapesWhatJsonRequiresWhereverItFalls) {
    std::vector<std::string> special;
    // All bytes 0x00..0x1f, plus the quote and the backslash.
    for (int c = 0; c < 0x20; ++c) special.emplace_back(1, static_cast<char>(c));
    special.emplace_back("\"");
    special.emplace_back("\\");
    // Units of one, two and four bytes, plus DEL, which must pass through unescaped.
    const std::string units[] = {"a", "\u00e9", "\U0001F600", "\x7f"};
    const std::string a = digestOf("token-a");
    PhoneState s;
    s.pairingCode = "004217";
    s.characters["0123456789abcdef"] = {"0123456789abcdef", "", {8, 20, 0}, 1, a};
    for (const auto& unit : units) {
        // Up to 17 units in front shifts the special byte through every position of several
        // eight-byte words.
        for (int before = 0; before <= 17; ++before) {
            std::string prefix;
            for (int i = 0; i < before; ++i) prefix += unit;
            for (const auto& byte : special) {
                // The special byte sits in a token name, a character name and an operation id at
                // once.
                const std::string text = prefix + byte + "/" + prefix;
                s.tokens[a] = text;
                s.characters.begin()->second.name = byte + prefix;
                s.processedOperations = {prefix + byte};
                const std::string encoded = s.encode();
                // Chars of 0x80 and above are negative when char is signed, so c >= 0 keeps
                // multi-byte UTF-8 from counting as control bytes.
                const auto control = std::find_if(encoded.begin(), encoded.end(),
                                                  [](char c) { return c >= 0 && c < 0x20; });
                EXPECT_EQ(control, encoded.end()) << "unescaped control in " << encoded;
                EXPECT_EQ(PhoneState::decode(encoded), s) << encoded;
            }
        }
    }

    // The short forms for the usual controls, \u00xx for the rest; "/" and DEL as they are.
    const std::pair<std::string, std::string> forms[] = {
        {"\"", R"(\")"},
        {"\\", R"(\\)"},
        {"\n", R"(\n)"},
        {"\r", R"(\r)"},
        {"\t", R"(\t)"},
        {"\b", R"(\u0008)"},
        {"\x1f", R"(\u001f)"},
        {"\x01", R"(\u0001)"},
        {"/", "/"},
        {"\x7f", "\x7f"},
        {"0123456789abcdef", "0123456789abcdef"},
    };
    // The expected text also fixes the key order: pairingCode, tokens, characters, changes,
    // processedOperations.
    for (const auto& [text, form] : forms) {
        PhoneState plain;
        plain.pairingCode = "x" + text + "x";
        EXPECT_EQ(plain.encode(), R"({"pairingCode":"x)" + form +
                                      R"(x","tokens":{},"characters":{},"changes":{},)"
                                      R"("processedOperations":[]})");
    }
}

// Documents built from a valid one with one member replaced.
std::string withMember(const std::string& pointer, const Json& value) {
    // Starts from the encoded full state each time, so every case differs from a valid document in
    // one member only.
    Json doc = json::parse(fullState().encode()).value();
    doc[Json::json_pointer(pointer)] = value;
    return doc.dump();
}

std::string without(const std::string& pointer) {
    Json doc = json::parse(fullState().encode()).value();
    Json::json_pointer p(pointer);
    // Erases the last path token from its parent object, so the member is absent rather than null.
    doc[p.parent_pointer()].erase(p.back());
    return doc.dump();
}

TEST(PhoneStateForm, DecodingIsStrict) {
    const std::string a = digestOf("token-a");
    const std::string character = "/characters/0123456789abcdef-0001";
    struct Case {
        const char* what;
        std::string document;
        bool loads;
    };
    const std::string minimal =
        R"({"pairingCode":"000001","tokens":{},"characters":{},"changes":{},)"
        R"("processedOperations":[],"unknown":{"x":[1,true]}})";
    // Unknown keys and null optional maps load. A null required map, a missing list or a missing
    // owner does not. Numbers must be integral where integers are needed: 2.0 and 1e3 load, but
    // 2.5, 2^63 and 1e300 do not.
    const Case cases[] = {
        {"minimal with an unknown key", minimal, true},
        {"null optional maps", withMember("/generationJobs", nullptr), true},
        {"null required map", withMember("/tokens", nullptr), false},
        {"missing required list", without("/processedOperations"), false},
        {"character without owner", without(character + "/owner"), false},
        {"revision as text", withMember(character + "/revision", "2"), false},
        {"revision with a fraction", withMember(character + "/revision", 2.5), false},
        {"revision as Boolean", withMember(character + "/revision", true), false},
        {"revision written 2.0", withMember(character + "/revision", 2.0), true},
        {"revision past 64 bits", withMember(character + "/revision", 9223372036854775808ull),
         false},
        {"revision 1e300", withMember(character + "/revision", 1e300), false},
        {"hp member null", withMember(character + "/hp/temp", nullptr), false},
        {"createdAt as an integer", withMember("/generationJobs/job-1/createdAt", 5), true},
        {"createdAt as text", withMember("/generationJobs/job-1/createdAt", "5"), false},
        {"check-in as Boolean", withMember("/checkIns/" + a, true), false},
        {"epoch with a fraction", withMember("/generationEpochs/" + a + ":x", 0.5), false},
        {"name as number", withMember("/tokens/" + a, 7), false},
        {"changes not a list", withMember("/changes/" + a, Json::object()), false},
        {"top level a list", "[]", false},
        {"not JSON", "{\"pairingCode\":", false},
        {"invalid UTF-8", "{\"pairingCode\":\"\xff\"}", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PhoneState::decode(c.document).has_value(), c.loads) << c.what;
    }
    auto nulls = PhoneState::decode(withMember("/generationJobs", nullptr));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->generationJobs);
    // 1e3 loads as the integer revision 1000.
    auto number = PhoneState::decode(withMember(character + "/revision", 1e3));
    ASSERT_TRUE(number);
    EXPECT_EQ(number->characters.at("0123456789abcdef-0001").revision, 1000);
}

TEST_F(PhoneHostTest, FirstLaunchDrawsACodeAndWritesNothing) {
    build();
    // The fixture's draws give a different code on each build; the second build draws again
    // because nothing was saved.
    EXPECT_EQ(code(), "123456");
    EXPECT_FALSE(std::filesystem::exists(file()));
    host.reset();
    build();
    EXPECT_EQ(code(), "123457");  // drawn again: nothing was saved
    EXPECT_FALSE(std::filesystem::exists(file()));
}

// A write cut short by a crash leaves its temporary file, which holds token digests: it goes
// when the host loads and when it is reset.
TEST_F(PhoneHostTest, LeftoversOfInterruptedWritesGo) {
    // A name in the form of an interrupted write's temporary file, beside the session file.
    const auto leftover =
        folder() / ".mobile-session.json.0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmp";
    auto leave = [&] {
        std::filesystem::create_directories(folder());
        std::ofstream(leftover) << "{}";
        ASSERT_TRUE(std::filesystem::exists(leftover));
    };
    leave();
    // Loading the host removes the leftover, and so does resetLocalData after it is left again.
    build();
    EXPECT_FALSE(std::filesystem::exists(leftover));
    pair();
    leave();
    ASSERT_TRUE(host->resetLocalData());
    EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST_F(PhoneHostTest, UnreadableFileStaysUntilTheFirstSave) {
    // A file missing a character's owner fails to decode.
    const std::string broken = without("/characters/0123456789abcdef-0001/owner");
    writeFile(broken);
    build();
    // The host starts empty and leaves the unreadable file untouched until its first save.
    EXPECT_EQ(card()["players"], 0);
    EXPECT_EQ(fileText(), broken);
    pair();
    auto saved = PhoneState::decode(fileText());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->tokens.size(), 1u);
    // The first save writes only the new pairing; the unreadable file's contents are discarded.
    EXPECT_TRUE(saved->characters.empty());
}

TEST_F(PhoneHostTest, SavedFileIsPrivateAndLeavesUnusedMapsOut) {
    build();
    const std::string token = pair();
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The file is readable only by its owner (0600), and its folder is 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    Json saved = fileJson();
    EXPECT_FALSE(saved.contains("generationJobs"));
    EXPECT_FALSE(saved.contains("generationEpochs"));
    // Tokens are stored by digest; the token's own text never appears in the file.
    EXPECT_TRUE(saved["tokens"].contains(digestOf(token)));
    EXPECT_EQ(fileText().find(token), std::string::npos);
}

TEST_F(PhoneHostTest, PlainTokensAreConvertedAndTheFileRewrittenAtOnce) {
    const std::string plain = "5b0c9f8e-1111-4aaa-8bbb-0123456789ab";
    const std::string d = digestOf(plain);
    writeFile(Json{
        {"pairingCode", "654321"},
        {"tokens", {{plain, "Ana"}}},
        {"characters",
         {{"0123456789abcdef",
           {{"id", "0123456789abcdef"},
            {"name", "Brienne"},
            {"hp", {{"current", 1}, {"max", 2}, {"temp", 0}}},
            {"revision", 1},
            {"owner", plain}}}}},
        {"changes", {{plain, Json::array()}}},
        {"processedOperations", Json::array()},
        {"generationJobs",
         {{"job", {{"owner", plain}, {"characterId", "0123456789abcdef"}, {"createdAt", 1.5}}}}},
        {"generationEpochs", {{plain + ":0123456789abcdef", 2}}},
        {"checkIns", {{plain, 10.5}}},
        {"pairedAt", {{plain, 9}}}}
                  .dump());
    // Loading alone rewrites the file: every place keyed or owned by the plain token now uses its
    // digest.
    build();
    EXPECT_EQ(fileText().find(plain), std::string::npos);
    auto saved = PhoneState::decode(fileText());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->pairingCode, "654321");
    EXPECT_EQ(saved->tokens.at(d), "Ana");
    EXPECT_TRUE(saved->changes.count(d));
    EXPECT_EQ(saved->characters.at("0123456789abcdef").owner, d);
    EXPECT_EQ(saved->generationJobs->at("job").owner, d);
    // Epochs of an earlier run go at load.
    EXPECT_TRUE(saved->generationEpochs->empty());
    EXPECT_EQ(saved->checkIns->at(d), 10.5);
    EXPECT_EQ(saved->pairedAt->at(d), 9);
    // The phone that still holds its token is recognised.
    EXPECT_EQ(phone("/mobile/unpair", plain).status, 200);
}

TEST_F(PhoneHostTest, ConversionCollisionsKeepTheDigestEntry) {
    const std::string plain = "abc";
    // The file holds both the plain token and its own digest as keys, so conversion collides.
    const std::string d = digestOf(plain);
    auto change = [](const char* op) {
        return Json{{"operationId", op},
                    {"characterId", "0123456789abcdef"},
                    {"hp", {{"current", 1}, {"max", 2}, {"temp", 0}}},
                    {"revision", 2}};
    };
    writeFile(
        Json{{"pairingCode", "654321"},
             {"tokens", {{plain, "Old"}, {d, "New"}}},
             {"characters", Json::object()},
             {"changes", {{plain, {change("plain-op")}}, {d, {change("digest-op")}}}},
             {"processedOperations", Json::array()},
             {"generationEpochs", {{plain + ":0123456789abcdef", 1}, {d + ":0123456789abcdef", 2}}},
             {"checkIns", {{plain, 1}, {d, 2}}}}
            .dump());
    build();
    auto s = host->state();
    // The digest's entry wins for the name and the check-in. Changes are merged with the digest's
    // first and the plain token's after.
    EXPECT_EQ(s.tokens, (std::map<std::string, std::string>{{d, "New"}}));
    ASSERT_EQ(s.changes.at(d).size(), 2u);
    EXPECT_EQ(s.changes.at(d)[0].operationId, "digest-op");
    EXPECT_EQ(s.changes.at(d)[1].operationId, "plain-op");
    EXPECT_EQ(s.checkIns->at(d), 2);
    auto lines = logged();
    // The collision is logged once.
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("digest") != std::string::npos; }),
        1);
    EXPECT_EQ(fileText().find("\"abc"), std::string::npos);
}

TEST_F(PhoneHostTest, UpperCaseDigestCountsAsAPlainToken) {
    std::string upper = digestOf("tok");
    // An upper-case digest does not count as a digest, so it is treated as a plain token and
    // digested again.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    writeFile(R"({"pairingCode":"000001","tokens":{")" + upper +
              R"(":"Ana"},"characters":{},"changes":{},"processedOperations":[]})");
    build();
    // The token behind the original digest is therefore no longer recognised.
    EXPECT_EQ(phone("/mobile/unpair", "tok").status, 401);
    EXPECT_TRUE(host->state().tokens.count(digestOf(upper)));
}

// A pairing that cannot be written is refused and undone, and the log says why, once for the
// whole time that writes fail and once when they work again; a phone's own change that cannot
// be written is answered as ever and written with the next change.
TEST_F(PhoneHostTest, FailedWritesAreLoggedAndForcedOnesRefusedAndUndone) {
    build();
    const std::string ana = pair();
    std::filesystem::remove(file());
    // A directory in the file's place makes every write fail.
    std::filesystem::create_directories(file());  // a directory where the file belongs
    const std::string before = code();
    // Pairing needs its write, so it is refused with 503 and undone: players stay at 1 and the
    // code is unchanged.
    auto refused = call("POST", "/mobile/pair", Json{{"code", before}}.dump(), false);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.error(),
              "Fraymark could not save this change: the computer's disk is full or cannot be "
              "written.");
    EXPECT_EQ(card()["players"], 1);
    EXPECT_EQ(code(), before);
    const std::string own = "3f2a9c1e-0000-4000-8000-00000000000a";
    // A phone's share is still answered while writes fail.
    EXPECT_EQ(share(ana, {own}).body["characters"].size(), 1u);
    auto lines = logged();
    // Exactly one log line for the failing period, though two writes failed.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Could not write"), std::string::npos);

    std::filesystem::remove(file());
    // With the directory gone, the next pairing writes and logs "Wrote". The file then also holds
    // the character shared while writes failed.
    pair("Bo");
    lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("Wrote"), std::string::npos);
    auto saved = PhoneState::decode(fileText());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->tokens.size(), 2u);
    EXPECT_EQ(saved->characters.count(own), 1u);
}

}  // namespace
}  // namespace tolvane
