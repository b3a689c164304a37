/*
 * Drives the encounter handoff's accept and applied steps through an EncounterStore fixture whose
 * die draws, identifier source and file writes the tests set and count. Requests come from the
 * shared fixture request, or from membersNamed for chosen names and modifiers. Each one is staged
 * with create, which answers 202, before post sends accept or applied for an operation. Each test
 * then checks the answer body, the store's drawn and writes counters, its log lines and the
 * commands the handoff holds. The die itself is tested on its own through drawD20, with scripted
 * 64-bit draws and with real random bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "handoff/encounter_handoff.hpp"
#include "handoff/encounter_rules.hpp"
#include "handoff/encounter_store_fixture.hpp"

namespace tolvane {
namespace {

using namespace testing;

// Copies the fixture request and swaps in operationId, so several commands can be staged from one
// body.
Json request(const std::string& operationId) {
    Json body = encounterRequest();
    body["operationId"] = operationId;
    return body;
}

// A body whose members have these names and modifiers (none: no modifier key).
Json membersNamed(const std::string& operationId, const std::string& mode,
                  const std::vector<std::pair<std::string, std::optional<int>>>& members) {
    // Builds on request so the source, group and other fields stay valid; only the mode and the
    // combatant list are replaced.
    Json body = request(operationId);
    body["initiativeMode"] = mode;
    body["combatants"] = Json::array();
    std::uint64_t n = 0;
    for (const auto& [name, modifier] : members) {
        // Instance identifiers are numbered from 1 with prefix '5', so the k-th member gets
        // uuidNumber(k, '5'), which the tests use to find a member's roll.
        Json member = {{"instanceId", uuidNumber(++n, '5')},
                       {"label", name},
                       {"name", name},
                       {"startingHP", 5}};
        // A nullopt modifier leaves the key out entirely, which the grouping test relies on to
        // show that a missing modifier is read as 0.
        if (modifier) member["initiativeModifier"] = *modifier;
        body["combatants"].push_back(member);
    }
    return body;
}

// Collects one integer column from the answer's initiativeRolls in array order, e.g. field(body,
// "d20") for the die faces.
std::vector<std::int64_t> field(const Json& answer, const char* key) {
    std::vector<std::int64_t> out;
    for (const auto& roll : answer["initiativeRolls"]) out.push_back(roll[key].get<std::int64_t>());
    return out;
}

TEST(InitiativeDie, IsUnbiasedFromSixtyFourBits) {
    // Each case scripts the 64-bit values the generator returns, the face expected and how many
    // values drawD20 must consume; a used count above 1 means earlier values were rejected and a
    // fresh one was taken.
    const struct {
        std::vector<std::uint64_t> draws;
        std::int64_t face;
        std::size_t used;
    } cases[] = {
        {{0, std::uint64_t{1} << 62, 1}, 1, 3},  // two rejections, then the lowest face
        {{~std::uint64_t{0}}, 20, 1},
        {{0x0CCCCCCCCCCCCCCDull, 0x0CCCCCCCCCCCCCCEull}, 2, 2},  // low bits 4: rejected
        {{0x0CCCCCCCCCCCCCCCull}, 1, 1},
        {{20}, 1, 1},
    };
    for (const auto& c : cases) {
        std::size_t at = 0;
        // The lambda hands out draws in order, and at() throws if drawD20 asks for more than the
        // case scripts, so a case cannot silently read past its list.
        const auto face = EncounterHandoff::drawD20([&] { return c.draws.at(at++); });
        EXPECT_EQ(face, c.face) << c.draws.front();
        EXPECT_EQ(at, c.used) << c.draws.front();
    }

    // Real draws: every face within 5% of its share.
    std::array<int, 21> counts{};
    // With 200000 draws each face expects 10000, and the tolerance below, draws / 20 / 20, works
    // out to 500.
    const int draws = 200000;
    auto real = [] {
        std::uint64_t v = 0;
        // A failed random read is reported, but the draw still goes on with v at 0.
        EXPECT_TRUE(crypto::randomBytes(&v, sizeof v));
        return v;
    };
    for (int i = 0; i < draws; ++i) {
        const auto face = EncounterHandoff::drawD20(real);
        ASSERT_GE(face, 1);
        ASSERT_LE(face, 20);
        // counts has 21 slots so the face indexes it directly; slot 0 stays unused, and the
        // ASSERTs above keep the index in range.
        ++counts[static_cast<std::size_t>(face)];
    }
    for (int face = 1; face <= 20; ++face) {
        EXPECT_NEAR(counts[static_cast<std::size_t>(face)], draws / 20, draws / 20 / 20) << face;
    }
}

TEST(EncounterAcceptance, RollsOncePerGroupOfLikeCreatures) {
    // Within each intended group the names differ only by letter case; Ogre has no modifier while
    // ogre has 0, and the two -100 members are given as escaped bytes.
    const std::vector<std::pair<std::string, std::optional<int>>> members = {
        {"Goblin", 2}, {"goblin", 2},         {"GOBLIN", 1},        {"Ogre", std::nullopt},
        {"ogre", 0},   {"\xC3\x89lan", -100}, {"\xC3\xA9LAN", -100}};
    // Grouped: Goblin and goblin (modifier 2) share face 5 for totals of 7. GOBLIN (modifier 1)
    // rolls apart because its modifier differs. Both ogres share face 9 because a missing modifier
    // counts as 0, and the -100 pair shares face 1 for -99, so only 4 draws are used. Separate:
    // every member takes the next draw, e.g. GOBLIN gets 9 + 1 = 10.
    const struct {
        const char* mode;
        std::vector<std::int64_t> d20, totals;
        std::size_t draws;
    } cases[] = {
        {"grouped", {5, 5, 17, 9, 9, 1, 1}, {7, 7, 18, 9, 9, -99, -99}, 4},
        {"separate", {5, 17, 9, 1, 20, 3, 4}, {7, 19, 10, 1, 20, -97, -96}, 7},
    };
    for (const auto& c : cases) {
        EncounterStore store;
        // Each value k * 922337203685477581 + 20 comes out as face k + 1, as the expected lists
        // show: the first four give 5, 17, 9 and 1.
        store.draws = {4 * 922337203685477581ull + 20,  16 * 922337203685477581ull + 20,
                       8 * 922337203685477581ull + 20,  0 * 922337203685477581ull + 20,
                       19 * 922337203685477581ull + 20, 2 * 922337203685477581ull + 20,
                       3 * 922337203685477581ull + 20};
        ASSERT_EQ(store.create(membersNamed(kOperation, c.mode, members)).status, 202);
        auto answer = store.post(kOperation, "accept");
        ASSERT_EQ(answer.status, 200) << c.mode;
        EXPECT_EQ(field(answer.body, "d20"), c.d20) << c.mode;
        EXPECT_EQ(field(answer.body, "total"), c.totals) << c.mode;
        EXPECT_EQ(field(answer.body, "modifier"),
                  (std::vector<std::int64_t>{2, 2, 1, 0, 0, -100, -100}));
        // drawn counts the values consumed, which is how the test shows one roll per group rather
        // than one per member.
        EXPECT_EQ(store.drawn, c.draws) << c.mode;
        // Rolls stay in combatant order even when grouped, so the seventh roll belongs to the
        // seventh member.
        EXPECT_EQ(answer.body["initiativeRolls"][6]["instanceId"], uuidNumber(7, '5'));
    }
    // Without a mode every member rolls on its own.
    EncounterStore store;
    Json body = membersNamed(kOperation, "grouped", {{"Goblin", 2}, {"Goblin", 2}});
    // Erasing the key after building keeps everything else identical to a grouped body, so only
    // the missing mode explains the two draws.
    body.erase("initiativeMode");
    ASSERT_EQ(store.create(body).status, 202);
    store.post(kOperation, "accept");
    EXPECT_EQ(store.drawn, 2u);
}

TEST(EncounterAcceptance, TotalsOfHandEditedModifiersSaturate) {
    EncounterStore store;
    ASSERT_EQ(store.create(request(kOperation)).status, 202);
    // The rules are not applied again to the file, so any modifier can come back from it.
    auto commands = store.handoff->commands();
    commands[0].request.initiativeMode = "separate";
    commands[0].request.combatants[0].initiativeModifier = std::numeric_limits<std::int64_t>::max();
    commands[0].request.combatants[1].initiativeModifier = std::numeric_limits<std::int64_t>::min();
    ASSERT_TRUE(files::atomicWrite(store.file(), *encodeReceipts(commands)));
    // The store is started again after the write, so the accept below runs against the edited
    // commands.
    store.start();
    // Separate mode gives each goblin its own draw: 20 + INT64_MAX clamps to INT64_MAX, while 1 +
    // INT64_MIN needs no clamping and stays INT64_MIN + 1.
    store.draws = {19 * 922337203685477581ull + 20, 20};  // 20, then 1
    auto answer = store.post(kOperation, "accept");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(field(answer.body, "total"),
              (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max(),
                                         std::numeric_limits<std::int64_t>::min() + 1}));
}

TEST(EncounterAcceptance, MappingAndRollsAreKeptAndSavedOnce) {
    EncounterStore store;
    ASSERT_EQ(store.create(withPortraits(request(kOperation))).status, 202);
    // The baseline is taken after create, so only the writes caused by accept and applied are
    // counted.
    const int writes = store.writes;
    auto first = store.post(kOperation, "accept");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body["status"], "accepted");
    // Tracker identifiers come from the store's own numbered source with prefix 'f', handed out in
    // combatant order.
    EXPECT_EQ(first.body["mapping"],
              (Json{{kGoblin1, uuidNumber(1, 'f')}, {kGoblin2, uuidNumber(2, 'f')}}));
    EXPECT_EQ(first.body["portraits"].size(), 2u);
    EXPECT_EQ(first.body["request"]["combatants"][0]["statSnapshot"]["size"], "Small");
    EXPECT_EQ(store.writes, writes + 1);
    // The file must hold exactly the encoding of what the handoff keeps in memory after accept.
    EXPECT_EQ(readFile(store.file()), *encodeReceipts(store.handoff->commands()));

    // A repeated accept answers from the stored command: the same body, no extra write and no new
    // draws.
    auto second = store.post(kOperation, "accept");
    EXPECT_EQ(second.body, first.body);
    EXPECT_EQ(store.writes, writes + 1);
    EXPECT_EQ(store.drawn, 2u);  // goblins of modifiers 2 and none: two groups

    // Applied: the pictures go, and later accepts answer the stored command without them.
    auto applied = store.post(kOperation, "applied");
    EXPECT_EQ(applied.status, 200);
    EXPECT_EQ(applied.body, (Json{{"operationId", kOperation}, {"status", "applied"}}));
    EXPECT_EQ(store.lines.back(), "[Fraymark Ostrel] applied operation=" + kOperation);
    auto after = store.post(kOperation, "accept");
    EXPECT_EQ(after.status, 200);
    EXPECT_FALSE(after.body.contains("portraits"));
    EXPECT_EQ(after.body["status"], "applied");
    EXPECT_EQ(after.body["mapping"], first.body["mapping"]);
    EXPECT_EQ(after.body["initiativeRolls"], first.body["initiativeRolls"]);
    const int beforeAgain = store.writes;
    EXPECT_EQ(store.post(kOperation, "applied").status, 200);  // saved and logged again
    EXPECT_EQ(store.writes, beforeAgain + 1);
    // Each applied logs its own line, so the same operation's line appears twice.
    EXPECT_EQ(std::count(store.lines.begin(), store.lines.end(),
                         "[Fraymark Ostrel] applied operation=" + kOperation),
              2);
    // An accept after apply changes and writes nothing.
    store.post(kOperation, "accept");
    EXPECT_EQ(store.writes, beforeAgain + 1);
}

TEST(EncounterAcceptance, CallerChecksAndOrder) {
    EncounterStore store;
    ASSERT_EQ(store.create(request(kOperation)).status, 202);
    // An applied before any accept is refused with 409 and leaves the command pending, so the
    // accept further down still succeeds.
    auto refused = store.post(kOperation, "applied");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, errorBody("Accept and save the encounter before acknowledging it."));
    // Origins are compared as exact strings: a trailing slash, an upper-case scheme, another port
    // and a trailing space are each refused, as is a missing Origin header.
    for (const std::string origin : {"", "http://127.0.0.1:8766/", "HTTP://127.0.0.1:8766",
                                     "http://127.0.0.1:8767", "http://localhost:8766 "}) {
        Headers headers = {{"content-type", "application/json"}};
        if (!origin.empty()) headers["origin"] = origin;
        auto accept = store.post(kOperation, "accept", "{}", headers);
        EXPECT_EQ(accept.status, 403) << origin;
        EXPECT_EQ(accept.body, errorBody("Accept this request from the local Fraymark GM window."));
        auto applied = store.post(kOperation, "applied", "{}", headers);
        EXPECT_EQ(applied.status, 403) << origin;
        EXPECT_EQ(applied.body,
                  errorBody("Acknowledge this request from the local Fraymark GM window."));
    }
    // The body is not read, and the other page origin is the page too.
    auto accepted =
        store.post(kOperation, "accept", "not json",
                   {{"origin", "http://localhost:8766"}, {"content-type", "application/json"}});
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(store.handoff->commands()[0].status, "accepted");
}

TEST(EncounterAcceptance, FailedSavesLeaveNoTrace) {
    EncounterStore store;
    ASSERT_EQ(store.create(withPortraits(request(kOperation))).status, 202);
    // failWrites makes the store's file writes fail, so accept reaches its save and must then undo
    // its work.
    store.failWrites = true;
    auto answer = store.post(kOperation, "accept");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, errorBody("Fraymark could not persist the acceptance mapping. Retry "
                                     "after restoring app storage."));
    const auto& command = store.handoff->commands()[0];
    // After a failed save the command stays pending with no mapping or rolls, though the two die
    // draws were already consumed.
    EXPECT_EQ(command.status, "pending");
    EXPECT_TRUE(command.mapping.empty());
    EXPECT_FALSE(command.initiativeRolls);
    EXPECT_EQ(store.drawn, 2u);

    // The next accept rolls afresh: a new die and new identifiers.
    store.failWrites = false;
    answer = store.post(kOperation, "accept");
    ASSERT_EQ(answer.status, 200);
    // drawn goes from 2 to 4 and the tracker numbering continues at 3, so the failed attempt's
    // draws and identifiers are discarded, not reused.
    EXPECT_EQ(store.drawn, 4u);
    EXPECT_EQ(answer.body["mapping"][kGoblin1], uuidNumber(3, 'f'));
    EXPECT_EQ(field(answer.body, "d20"), (std::vector<std::int64_t>{3, 4}));

    // A failed applied save keeps the accepted status and also leaves the portraits in the inbox.
    store.failWrites = true;
    answer = store.post(kOperation, "applied");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body,
              errorBody("Fraymark could not persist the receipt. Retry the same operation."));
    EXPECT_EQ(store.handoff->commands()[0].status, "accepted");
    EXPECT_TRUE(store.handoff->portraitInbox().get(kOperation));
}

TEST(EncounterAcceptance, DuplicatesBorrowTheFirstAcceptedMappingInTheirOwnOrder) {
    using Change = std::function<void(Json&)>;
    // Each case alters a copy of the original under operation uuidNumber(99) and says whether the
    // handoff should still treat it as the same encounter. Combatant order and autoAccept do not
    // matter, while group revision, site name, labels, snapshots, mode and campaign do.
    const struct {
        const char* what;
        Change change;
        bool duplicate;
    } cases[] = {
        {"reversed combatants, other autoAccept",
         [](Json& b) {
             std::swap(b["combatants"][0], b["combatants"][1]);
             b["autoAccept"] = true;
         },
         true},
        {"no autoAccept", [](Json& b) { b.erase("autoAccept"); }, true},
        {"other group revision", [](Json& b) { b["group"]["revision"] = 4; }, false},
        {"other site name", [](Json& b) { b["source"]["siteName"] = "Old Mill"; }, false},
        {"other label", [](Json& b) { b["combatants"][1]["label"] = "Goblin B"; }, false},
        {"other snapshot", [](Json& b) { b["combatants"][0]["statSnapshot"]["size"] = "Medium"; },
         false},
        {"no snapshot", [](Json& b) { b["combatants"][0].erase("statSnapshot"); }, false},
        {"other mode", [](Json& b) { b["initiativeMode"] = "grouped"; }, false},
        {"no mode", [](Json& b) { b.erase("initiativeMode"); }, false},
        {"a campaign", [](Json& b) { b["source"]["campaignId"] = kGroup; }, false},
    };
    for (const auto& c : cases) {
        EncounterStore store;
        const std::string copy = uuidNumber(99);
        Json original = request(kOperation);
        // The original is set to separate, so the "no mode" case differs in the request even
        // though it also rolls each member on its own.
        original["initiativeMode"] = "separate";
        Json other = original;
        other["operationId"] = copy;
        c.change(other);
        ASSERT_EQ(store.create(original).status, 202);
        ASSERT_EQ(store.create(other).status, 202);
        // The original is accepted first, so it is an accepted command that the copy can borrow
        // from.
        auto first = store.post(kOperation, "accept");
        auto borrowed = store.post(copy, "accept");
        ASSERT_EQ(borrowed.status, 200) << c.what;
        if (!c.duplicate) {
            // A non-duplicate rolls afresh and gets new tracker identifiers, so the two mappings
            // differ.
            EXPECT_NE(borrowed.body["mapping"], first.body["mapping"]) << c.what;
            continue;
        }
        EXPECT_EQ(borrowed.body["mapping"], first.body["mapping"]) << c.what;
        EXPECT_EQ(store.lines.back(), "[Fraymark Ostrel] recovered duplicate operation=" + copy +
                                          " canonical=" + kOperation);
        // The same rolls, each with its combatant, in this request's combatant order.
        const auto& members = borrowed.body["request"]["combatants"];
        const auto& rolls = borrowed.body["initiativeRolls"];
        ASSERT_EQ(rolls.size(), members.size());
        // For each member the borrowed roll must equal the first answer's roll with the same
        // instanceId, so only the order of the rolls changes.
        for (std::size_t i = 0; i < members.size(); ++i) {
            EXPECT_EQ(rolls[i]["instanceId"], members[i]["instanceId"]) << c.what;
            for (const auto& roll : first.body["initiativeRolls"]) {
                if (roll["instanceId"] == rolls[i]["instanceId"]) {
                    EXPECT_EQ(roll, rolls[i]);
                }
            }
        }
        // The command they came from is not changed.
        EXPECT_EQ(store.post(kOperation, "accept").body, first.body);
    }
}

TEST(EncounterAcceptance, PendingCopiesDoNotCountAsDuplicatesButAppliedOnesDo) {
    EncounterStore store;
    // Three commands with identical bodies that differ only in operationId.
    const std::string copy = uuidNumber(98), third = uuidNumber(97);
    Json body = request(kOperation);
    ASSERT_EQ(store.create(body).status, 202);
    body["operationId"] = copy;
    ASSERT_EQ(store.create(body).status, 202);
    body["operationId"] = third;
    ASSERT_EQ(store.create(body).status, 202);
    // The first is still pending: the copy rolls on its own.
    auto own = store.post(copy, "accept");
    // Identifier 1 shows that the copy took fresh identifiers instead of reading any from the
    // pending first command.
    EXPECT_EQ(own.body["mapping"][kGoblin1], uuidNumber(1, 'f'));
    ASSERT_EQ(store.post(copy, "applied").status, 200);
    // Now the first, still pending, finds the applied copy and takes its identifiers.
    auto first = store.post(kOperation, "accept");
    EXPECT_EQ(first.body["mapping"], own.body["mapping"]);
    EXPECT_EQ(store.lines.back(), "[Fraymark Ostrel] recovered duplicate operation=" + kOperation +
                                      " canonical=" + copy);
    // The third takes the same mapping; whichever command it borrows from, both now hold these
    // identifiers.
    EXPECT_EQ(store.post(third, "accept").body["mapping"], own.body["mapping"]);
}

TEST(EncounterAcceptance, RealIdentifiersAreDistinctLowerCaseVersion4) {
    EncounterStore store;
    // systemRandom replaces the scripted draws and numbered identifiers with real randomness, and
    // start() brings the handoff up with it.
    store.systemRandom = true;
    store.start();
    // membersNamed with no members gives a separate-mode body with an empty combatants array,
    // which the loop fills with 100 members.
    Json body = membersNamed(kOperation, "separate", {});
    for (std::uint64_t i = 1; i <= 100; ++i)
        body["combatants"].push_back(
            {{"instanceId", uuidNumber(i, '5')}, {"label", "x"}, {"name", "x"}, {"startingHP", 1}});
    ASSERT_EQ(store.create(body).status, 202);
    auto answer = store.post(kOperation, "accept");
    ASSERT_EQ(answer.status, 200);
    std::set<std::string> seen;
    for (const auto& [instanceId, trackerId] : answer.body["mapping"].items()) {
        const std::string id = trackerId;
        EXPECT_TRUE(uuid::valid(id)) << id;
        EXPECT_EQ(id, text::asciiLower(id));
        // Index 14 is the UUID version digit and index 19 the variant digit, which for version 4
        // must be one of 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    // 100 distinct ids for 100 combatants means no identifier was handed out twice.
    EXPECT_EQ(seen.size(), 100u);
    for (const auto& roll : answer.body["initiativeRolls"]) {
        EXPECT_GE(roll["d20"], 1);
        EXPECT_LE(roll["d20"], 20);
    }
}

}  // namespace
}  // namespace tolvane
