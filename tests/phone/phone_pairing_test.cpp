/*
 * Exercises the phone session host's routing, pairing, bearer parsing, unpairing, liveness and
 * local reset rules through the PhoneHostTest fixture. `call` picks the loopback window listener
 * (true) or the LAN phone listener (false), and `code()`, `card()`, `pair()` and `fileText()` read
 * the current pairing code, the host card, a fresh pairing and the written session file. Several
 * tests write a saved session with writeFile before build(), so the host starts from two loaded
 * phones. Time moves only by assigning `now` in milliseconds, which is how lock-out, connection
 * and staleness limits are stepped across to the exact millisecond.
 */
#include <gtest/gtest.h>

#include "phone/phone_host_fixture.hpp"

namespace tolvane {
namespace {

using testing::digestOf;
using testing::PhoneHostTest;

// Wrong and malformed codes get `incorrect`; any attempt during a lock-out, even with the right
// code, gets `tooMany`; both come with 403.
constexpr const char* incorrect = "That pairing code has expired or is incorrect.";
constexpr const char* tooMany = "Too many incorrect codes. Wait a minute and try again.";

// Status 0 marks a path the host does not claim at all, unlike 404, which it answers with its own
// Not found body. Methods match case-sensitively ("get" is refused), a trailing slash or a dot
// segment is not normalised away, /mobile/host and /mobile/characters answer only on loopback, and
// /mobile/info answers GET on both listeners.
TEST_F(PhoneHostTest, RoutesAnswerOnlyTheirListenerAndMethod) {
    build();
    struct Case {
        const char* method;
        const char* path;
        bool local;
        int status;  // 0: not this component's path
    };
    const Case cases[] = {
        {"GET", "/mobile/host", false, 404},
        {"POST", "/mobile/host", true, 200},
        {"DELETE", "/mobile/host", true, 200},
        {"GET", "/mobile/host/", true, 404},
        {"GET", "/mobile/info", false, 200},
        {"GET", "/mobile/info", true, 200},
        {"POST", "/mobile/info", false, 404},
        {"get", "/mobile/info", false, 404},
        {"GET", "/mobile/pair", false, 404},
        {"GET", "/mobile/unpair", false, 404},
        {"GET", "/mobile/characters", true, 200},
        {"GET", "/mobile/characters", false, 404},
        {"GET", "/mobile/", true, 404},
        {"GET", "/mobile/generation/other", true, 404},
        {"GET", "/mobile/../mobile/host", true, 404},
        {"GET", "/mobile", true, 0},
        {"GET", "/Mobile/host", true, 0},
        {"GET", "/api/x", true, 0},
    };
    for (const auto& c : cases) {
        auto reply = call(c.method, c.path, "", c.local);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " local " << c.local;
        if (c.status == 404) {
            EXPECT_EQ(reply.body, Json({{"error", "Not found."}})) << c.path;
        }
    }
    EXPECT_EQ(call("GET", "/mobile/info", "", false).body,
              Json({{"service", "dunmarrow-fraymark-v1"}, {"name", "Tolvane Fraymark"}}));
}

// Only a JSON object whose code is the exact string pairs: a number, padding, other digit
// characters, null, an array, an empty or non-JSON body and a bare array all get the same
// incorrect answer.
TEST_F(PhoneHostTest, OnlyTheExactCodeAsTextPairs) {
    build();
    const std::string bodies[] = {
        R"({"code":123456})",
        R"({"code":" 123456"})",
        R"({"code":"123456 "})",
        R"({"code":"１２３４"})",
        R"({"code":null})",
        R"({"code":["123456"]})",
        "",
        "not json",
        R"(["123456"])",
    };
    for (const auto& body : bodies) {
        auto reply = call("POST", "/mobile/pair", body, false);
        EXPECT_EQ(reply.status, 403) << body;
        EXPECT_EQ(reply.error(), incorrect) << body;
        // Keeps the lock-out out of the way.
        now += PhoneSessionHost::lockoutMs;
    }
    // None of the bodies paired a phone.
    EXPECT_EQ(card()["players"], 0);
}

// The lock starts at the fifth wrong code and lasts 60000 ms with its end excluded: 59999 ms later
// even the right code gets tooMany, while at exactly 60000 ms it pairs.
TEST_F(PhoneHostTest, FiveWrongCodesLockPairingForOneMinute) {
    build();
    const std::string right = code();
    for (int i = 0; i < 5; ++i) {
        auto reply = call("POST", "/mobile/pair", R"({"code":"000000"})", false);
        EXPECT_EQ(reply.error(), incorrect) << i;
    }
    const std::int64_t locked = now;
    now = locked + 59999;
    auto early = call("POST", "/mobile/pair", Json{{"code", right}}.dump(), false);
    EXPECT_EQ(early.status, 403);
    EXPECT_EQ(early.error(), tooMany);
    now = locked + 60000;
    EXPECT_EQ(call("POST", "/mobile/pair", Json{{"code", right}}.dump(), false).status, 200);
}

// A web page open on this computer may post to the loopback pairing route: its wrong codes
// are refused like the window's other routes refuse such pages, and never count towards the
// lock-out. The game master's own page, a tool and a phone still pair.
TEST_F(PhoneHostTest, OtherPagesCannotLockPairingOut) {
    build();
    const std::string right = code();
    // Each header set marks the request as coming from another page: a foreign or "null" origin, a
    // same-site or cross-site fetch whatever the letter case of the value, or the window's own
    // origin contradicted by a cross-site fetch.
    const Headers otherPages[] = {
        {{"origin", "http://evil.example"}},
        {{"origin", "null"}},
        {{"sec-fetch-site", "cross-site"}},
        {{"sec-fetch-site", "Same-Site"}},
        {{"origin", "http://127.0.0.1:8766"}, {"sec-fetch-site", "cross-site"}},
    };
    // Three rounds of five refusals make fifteen wrong codes, far past the five that lock, yet
    // none of them counts.
    for (int round = 0; round < 3; ++round) {
        for (const auto& headers : otherPages) {
            auto reply = call("POST", "/mobile/pair", R"({"code":"000000"})", true, headers);
            EXPECT_EQ(reply.status, 404) << round;
            EXPECT_EQ(reply.error(), "Not found.");
            // bodyLimit on the head alone already gives a zero-byte limit, so such a request is
            // refused before its body is read.
            Request head{"POST", "/mobile/pair", headers, {}, {}, true};
            const auto limit = host->bodyLimit(head);
            EXPECT_TRUE(limit && limit->bytes == 0) << "refused from the head";
        }
    }
    // Four wrong codes from the window itself still leave the fifth attempt free.
    for (int i = 0; i < 4; ++i) {
        auto reply = call("POST", "/mobile/pair", R"({"code":"000000"})", true,
                          {{"origin", "http://127.0.0.1:8766"}, {"sec-fetch-site", "same-origin"}});
        EXPECT_EQ(reply.error(), incorrect) << i;
    }
    // A loopback request with no Origin or fetch headers, as a tool sends, pairs with the right
    // code.
    EXPECT_EQ(call("POST", "/mobile/pair", Json{{"code", right}}.dump(), true).status, 200);
    // On the LAN the gate has already turned browsers away; a phone pairs as ever.
    EXPECT_EQ(call("POST", "/mobile/pair", Json{{"code", code()}}.dump(), false,
                   {{"origin", "http://evil.example"}})
                  .status,
              200);
}

// Success clears the failure count and replaces the code, so the code just used is now incorrect.
TEST_F(PhoneHostTest, SuccessResetsTheCountAndRetiresTheCode) {
    build();
    call("POST", "/mobile/pair", R"({"code":"000000"})", false);
    const std::string used = code();
    EXPECT_EQ(call("POST", "/mobile/pair", Json{{"code", used}}.dump(), false).status, 200);
    EXPECT_NE(code(), used);
    EXPECT_EQ(call("POST", "/mobile/pair", Json{{"code", used}}.dump(), false).error(), incorrect);
    // The reused code plus these three make four wrong codes since the success, one short of a
    // lock, so the current code still pairs.
    for (int i = 0; i < 3; ++i) call("POST", "/mobile/pair", R"({"code":"000000"})", false);
    // Five wrong codes in all since the success would lock; four do not.
    EXPECT_EQ(call("POST", "/mobile/pair", Json{{"code", code()}}.dump(), false).status, 200);
}

TEST_F(PhoneHostTest, PairingIssuesALowerCaseTokenKeptOnlyAsADigest) {
    build();
    auto reply = call("POST", "/mobile/pair", Json{{"code", code()}}.dump(), false);
    ASSERT_EQ(reply.status, 200);
    const std::string token = reply.body["token"];
    EXPECT_EQ(reply.body, Json({{"token", token}, {"name", "Tolvane Fraymark"}}));
    // Under this fixture the first token issued is exactly this lower-case value.
    EXPECT_EQ(token, "00000000-0000-4000-8000-000000000001");
    auto s = host->state();
    // With no name in the request the player is stored as "Player", under the token's digest, with
    // an empty change queue.
    EXPECT_EQ(s.tokens.at(digestOf(token)), "Player");
    EXPECT_TRUE(s.changes.at(digestOf(token)).empty());
    // Pairing times and check-ins are stored in seconds: `now` in milliseconds divided by 1000.0.
    EXPECT_EQ(s.pairedAt->at(digestOf(token)), now / 1000.0);
    EXPECT_EQ(s.checkIns->at(digestOf(token)), now / 1000.0);
    EXPECT_EQ(fileText().find(token), std::string::npos);
    Json c = card();
    EXPECT_EQ(c["players"], 1);
    EXPECT_EQ(c["connected"], 1);
    EXPECT_EQ(c["stale"], 0);
}

// Names are cut at 40 characters, not bytes: fifty 'a' keep forty, and 41 copies of the 25-byte
// family keep the first 40 copies, 1000 bytes. A missing or non-string name becomes "Player",
// while an empty name and surrounding spaces are kept as sent.
TEST_F(PhoneHostTest, PlayerNamesAreCutAtFortyCharacters) {
    build();
    std::string family;  // one character of 25 bytes
    family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D"
        "\xF0\x9F\x91\xA6";
    std::string families;
    for (int i = 0; i < 41; ++i) families += family;
    struct Case {
        Json name;
        std::string stored;
    };
    const Case cases[] = {
        {std::string(50, 'a'), std::string(40, 'a')},
        {families, families.substr(0, 40 * family.size())},
        {nullptr, "Player"},
        {7, "Player"},
        {"", ""},
        {"  Bo  ", "  Bo  "},
    };
    for (const auto& c : cases) {
        Json body = {{"code", code()}};
        // A null name in the table means the name key is left out of the request.
        if (!c.name.is_null()) body["name"] = c.name;
        auto reply = call("POST", "/mobile/pair", body.dump(), false);
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(host->state().tokens.at(digestOf(reply.body["token"])), c.stored) << c.name;
    }
}

// The scheme word matches in any letter case and must be followed by a space; everything after
// that one space is the token, so "Bearer  T" keeps a leading space and "Bearer " gives an empty
// token. No space, another scheme or no header gives nullopt.
TEST(PhoneBearer, SchemeWordInAnyCaseFollowedByOneSpace) {
    struct Case {
        std::optional<std::string> header;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"Bearer T", "T"},         {"BEARER T", "T"},         {"bearer T", "T"},
        {"Bearer  T", " T"},       {"Bearer ", ""},           {"Bearer", std::nullopt},
        {"Basic T", std::nullopt}, {"BearerT", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Headers headers;
        if (c.header) headers["authorization"] = *c.header;
        EXPECT_EQ(PhoneSessionHost::bearerToken(headers), c.token) << c.header.value_or("none");
    }
}

TEST_F(PhoneHostTest, UnpairingTwice) {
    build();
    const std::string token = pair();
    // An upper-case scheme word unpairs like any other.
    auto first = call("POST", "/mobile/unpair", "", false, {{"authorization", "BEARER " + token}});
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, Json({{"unpaired", true}}));
    auto second = phone("/mobile/unpair", token);
    EXPECT_EQ(second.status, 401);
    EXPECT_EQ(second.error(), "This Fraymark connection was already removed.");
    // With no Authorization header at all, unpair also answers 401.
    EXPECT_EQ(call("POST", "/mobile/unpair", "", false).status, 401);
    EXPECT_EQ(card()["players"], 0);
}

// Two phones with characters, queued changes, portrait jobs and epochs, from a saved file.
std::string twoPhones(const std::string& a, const std::string& b) {
    auto character = [](const std::string& id, const std::string& name, const std::string& owner) {
        return Json{{"id", id},
                    {"name", name},
                    {"hp", {{"current", 5}, {"max", 10}, {"temp", 0}}},
                    {"revision", 1},
                    {"owner", owner}};
    };
    auto job = [](const std::string& owner, const std::string& id) {
        return Json{{"owner", owner}, {"characterId", id}, {"createdAt", 1}};
    };
    return Json{{"pairingCode", "111111"},
                {"tokens", {{a, "Ana"}, {b, "Bo"}}},
                {"characters",
                 {{"aaaaaaaaaaaaaaa1", character("aaaaaaaaaaaaaaa1", "bob", a)},
                  {"aaaaaaaaaaaaaaa2", character("aaaaaaaaaaaaaaa2", "Eve", a)},
                  {"bbbbbbbbbbbbbbb1", character("bbbbbbbbbbbbbbb1", "Alice", b)},
                  {"bbbbbbbbbbbbbbb2", character("bbbbbbbbbbbbbbb2", "\xC3\xA9mile", b)}}},
                {"changes",
                 {{a,
                   {{{"operationId", "op"},
                     {"characterId", "aaaaaaaaaaaaaaa1"},
                     {"hp", {{"current", 5}, {"max", 10}, {"temp", 0}}},
                     {"revision", 1}}}},
                  {b, Json::array()}}},
                {"processedOperations", {"op"}},
                {"generationJobs",
                 {{"ja", job(a, "aaaaaaaaaaaaaaa1")}, {"jb", job(b, "bbbbbbbbbbbbbbb1")}}},
                {"generationEpochs", {{a + ":aaaaaaaaaaaaaaa9", 3}, {b + ":bbbbbbbbbbbbbbb9", 4}}},
                {"checkIns", {{a, 1765900000.0}, {b, 1765900000.0}}},
                {"pairedAt", {{a, 1765800000.0}, {b, 1765800001.0}}}}
        .dump();
}

// Unpairing `a` must drop its tokens, characters, changes, jobs, check-ins and pairing time while
// leaving all of `b`'s entries in place.
TEST_F(PhoneHostTest, UnpairingRemovesEverythingOfThatPhoneOnly) {
    const std::string a = digestOf("token-a");
    const std::string b = digestOf("token-b");
    writeFile(twoPhones(a, b));
    build();
    EXPECT_EQ(card()["characters"], 4);
    ASSERT_EQ(phone("/mobile/unpair", "token-a").status, 200);

    // The same expectations are checked on the state in memory and on the file decoded again.
    for (const PhoneState& s : {host->state(), *PhoneState::decode(fileText())}) {
        EXPECT_EQ(s.tokens.size(), 1u);
        EXPECT_TRUE(s.tokens.count(b));
        EXPECT_EQ(s.characters.size(), 2u);
        for (const auto& [id, c] : s.characters) EXPECT_EQ(c.owner, b);
        EXPECT_EQ(s.changes.size(), 1u);
        EXPECT_TRUE(s.changes.count(b));
        EXPECT_EQ(s.generationJobs->size(), 1u);
        EXPECT_TRUE(s.generationJobs->count("jb"));
        // No portrait start of the run that wrote them can answer: the epochs went at load.
        EXPECT_TRUE(s.generationEpochs->empty());
        EXPECT_FALSE(s.checkIns->count(a));
        EXPECT_FALSE(s.pairedAt->count(a));
        // The processed operation list is not per phone, so `a`'s "op" stays after `a` is gone.
        EXPECT_EQ(s.processedOperations, std::vector<std::string>{"op"});
    }
    Json c = card();
    EXPECT_EQ(c["players"], 1);
    EXPECT_EQ(c["characters"], 2);
    auto list = call("GET", "/mobile/characters").body["characters"];
    ASSERT_EQ(list.size(), 2u);
    // Alice sorts before the other remaining name.
    EXPECT_EQ(list[0]["name"], "Alice");
}

// Sorting ignores letter case, so "bob" comes before "Eve" although upper case sorts first byte by
// byte. Each item gains a boolean `connected`, false for phones loaded from the file, and never
// shows its owner.
TEST_F(PhoneHostTest, CharacterListIsSortedByNameIgnoringCase) {
    const std::string a = digestOf("token-a");
    writeFile(twoPhones(a, digestOf("token-b")));
    build();
    auto list = call("GET", "/mobile/characters").body["characters"];
    ASSERT_EQ(list.size(), 4u);
    std::vector<std::string> names;
    for (const auto& item : list) {
        names.push_back(item["name"]);
        EXPECT_TRUE(item["connected"].is_boolean());
        EXPECT_FALSE(item.contains("owner"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Alice", "bob", "\xC3\xA9mile", "Eve"}));
    EXPECT_EQ(list[1], Json({{"id", "aaaaaaaaaaaaaaa1"},
                             {"name", "bob"},
                             {"hp", {{"current", 5}, {"max", 10}, {"temp", 0}}},
                             {"revision", 1},
                             {"connected", false}}));
}

// A phone is connected while `now` is at most 30000 ms past its last check-in: 30000 counts, 30001
// does not, and a clock set before the check-in still counts as connected.
TEST_F(PhoneHostTest, ConnectedWithinThirtySecondsOfTheLastCheckIn) {
    build();
    pair();
    const std::int64_t paired = now;
    struct Case {
        std::int64_t at;
        int connected;
    };
    for (const Case c :
         {Case{paired + 30000, 1}, Case{paired + 30001, 0}, Case{paired - 100000, 1}}) {
        now = c.at;
        Json card = this->card();
        EXPECT_EQ(card["connected"], c.connected) << c.at - paired;
        EXPECT_EQ(card["stale"], 0);
    }
}

// Exactly seven days (604800000 ms) after the last check-in is not yet stale; one millisecond more
// is.
TEST_F(PhoneHostTest, StaleAfterSevenDaysOrWhenAnotherPhonePairedLater) {
    build();
    pair("Ana");
    const std::int64_t paired = now;
    now = paired + 604800000;
    EXPECT_EQ(card()["stale"], 0);
    now = paired + 604800001;
    EXPECT_EQ(card()["stale"], 1);

    // A second phone pairs strictly after the first was last heard of.
    now = paired + 1000;
    pair("Bo");
    Json c = card();
    EXPECT_EQ(c["players"], 2);
    EXPECT_EQ(c["connected"], 2);  // connected phones are never counted stale
    // 31001 ms after Ana's check-in neither phone is connected; Ana is stale because Bo paired
    // after her last check-in, while Bo, well inside seven days with no later pairing, is not.
    now = paired + 1000 + 30001;
    c = card();
    EXPECT_EQ(c["connected"], 0);
    EXPECT_EQ(c["stale"], 1);
}

TEST_F(PhoneHostTest, RestartKeepsCodePlayersAndCheckInsButNoConnections) {
    build();
    pair("Ana");
    now += 1000;
    pair("Bo");
    const std::string codeBefore = code();
    // Dropping the host and building again reloads everything from the file alone.
    host.reset();
    build();
    Json c = card();
    EXPECT_EQ(c["pairingCode"], codeBefore);
    EXPECT_EQ(c["players"], 2);
    EXPECT_EQ(c["connected"], 0);
    EXPECT_EQ(c["stale"], 1);  // Ana: Bo paired after her last check-in
}

// The counts are three phones (two from the file plus Cy), the file's four characters and the
// display's two devices; the summary taken before the reset must match what the reset returns.
TEST_F(PhoneHostTest, SummaryAndResetCountBeforeResetting) {
    const std::string a = digestOf("token-a");
    writeFile(twoPhones(a, digestOf("token-b")));
    build();
    pair("Cy");
    const std::map<std::string, int> counts{
        {"pairedPhones", 3}, {"sharedCharacters", 4}, {"displayDevices", 2}};
    EXPECT_EQ(host->localResetSummary(), counts);

    const std::string codeBefore = code();
    auto reset = host->resetLocalData();
    ASSERT_TRUE(reset);
    EXPECT_EQ(*reset, counts);
    // The reset must also have reset the display exactly once.
    EXPECT_EQ(display.resets, 1);
    auto saved = PhoneState::decode(fileText());
    ASSERT_TRUE(saved);
    // After the reset the file matches memory, with a new code and no tokens, characters, changes
    // or optional maps.
    EXPECT_EQ(*saved, host->state());
    EXPECT_NE(saved->pairingCode, codeBefore);
    EXPECT_TRUE(saved->tokens.empty() && saved->characters.empty() && saved->changes.empty());
    EXPECT_FALSE(saved->generationJobs || saved->generationEpochs || saved->checkIns ||
                 saved->pairedAt);
    EXPECT_EQ(phone("/mobile/unpair", "token-a").status, 401);
    EXPECT_EQ(host->localResetSummary(),
              (std::map<std::string, int>{
                  {"pairedPhones", 0}, {"sharedCharacters", 0}, {"displayDevices", 0}}));
}

// When the display reset fails, nothing on the phone side changes: the file stays byte for byte,
// both players remain and `a`'s token still unpairs.
TEST_F(PhoneHostTest, ResetFailsWithoutTouchingPhonesWhenTheDisplayResetFails) {
    writeFile(twoPhones(digestOf("token-a"), digestOf("token-b")));
    build();
    const std::string before = fileText();
    display.resetFails = true;
    EXPECT_FALSE(host->resetLocalData());
    EXPECT_EQ(fileText(), before);
    EXPECT_EQ(card()["players"], 2);
    EXPECT_EQ(phone("/mobile/unpair", "token-a").status, 200);
}

// A reset that cannot be written fails and is undone: the phones stay paired as the file last
// written has them.
TEST_F(PhoneHostTest, ResetThatCannotWriteFailsAndLeavesThePhonesAsWritten) {
    build();
    const std::string token = pair();
    std::filesystem::remove(file());
    // A directory at the file's path makes writing the file fail.
    std::filesystem::create_directories(file());  // a directory where the file belongs
    EXPECT_FALSE(host->resetLocalData());
    EXPECT_EQ(card()["players"], 1);
    // The phone is still paired and can still share after the failed reset.
    EXPECT_EQ(share(token, {}).status, 200);
}

}  // namespace
}  // namespace tolvane
