/*
 * Exercises the encounter handoff end to end through the EncounterStore fixture, whose members
 * used here are a handoff, a receipts file in a folder, a write counter, a failWrites switch, a
 * clock in nowMs and the captured log lines. Tests either send requests through create, post, send
 * and get, or seed the receipts file with writeReceipts and call start() to reload it, so checks
 * see what a restart would give. Together they pin the order of route checks, caller and size
 * rules, replays by operation ID, the adventure and pending limits, write-once results, the 503
 * state for unreadable receipts and the reset that clears it.
 */
#include "handoff/encounter_handoff.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "handoff/encounter_rules.hpp"
#include "handoff/encounter_store_fixture.hpp"

namespace tolvane {
namespace {

using namespace testing;

// Every route under test hangs off this prefix; paths that only resemble it are left unhandled, as
// the end of RouteOrder checks.
const std::string kBase = "/api/adventure/encounters";
// Shared error bodies: kInvalid answers any malformed, oversized or wrongly sent create,
// kUseWindow a request without the expected local caller headers, and kNotFound any unknown or
// malformed operation path.
const Json kInvalid = errorBody("The encounter request is invalid or too large.");
const Json kUseWindow = errorBody("Use the local Fraymark GM window.");
const Json kNotFound = errorBody("Encounter request not found.");

// Builds the fixture encounter body with its operation ID and adventure replaced, so one template
// gives many distinct operations, or the same operation in another adventure.
Json request(const std::string& operationId, const std::string& adventure = kAdventure) {
    Json body = encounterRequest();
    body["operationId"] = operationId;
    body["source"]["adventureId"] = adventure;
    return body;
}

// A stored command of the fixture request, for receipts files written by the tests.
EncounterCommand command(const std::string& operationId, const std::string& status,
                         const std::string& occurrence = kOccurrence) {
    // Parsing through EncounterRules::request makes the stored command hold the same sanitized
    // request the handoff keeps; the dereference relies on the fixture body being valid.
    Json body = request(operationId);
    body["source"]["occurrenceId"] = occurrence;
    EncounterCommand out{*EncounterRules::request(body), status, {}, {}, {}};
    // Pending commands have no instance mapping yet; accepted and applied ones get a fixed mapping
    // for both goblins.
    if (status != "pending")
        out.mapping = {{kGoblin1, uuidNumber(1, 'a')}, {kGoblin2, uuidNumber(2, 'a')}};
    return out;
}

// Replaces whatever the store held: the file is written directly and then reloaded, and the
// assertions stop the test if the write fails or the load marks persistence unavailable.
void writeReceipts(EncounterStore& store, const std::vector<EncounterCommand>& commands) {
    ASSERT_TRUE(files::atomicWrite(store.file(), *encodeReceipts(commands)));
    store.start();
    ASSERT_FALSE(store.handoff->persistenceUnavailable());
}

// Encodes a results body as instanceId/outcome pairs in the order given, so tests can reorder or
// repeat entries.
std::string outcomes(const std::vector<std::pair<std::string, std::string>>& list) {
    Json array = Json::array();
    for (const auto& [id, word] : list) array.push_back({{"instanceId", id}, {"outcome", word}});
    return json::write(Json{{"outcomes", array}});
}

// The cases pin which answer wins when several rules apply: a request built with the final
// argument false gets the 404 only-on-this-computer answer before anything else, then method, path
// shape and caller headers decide a 403, then the body is read (400), and only then the operation
// and action are looked up (404).
TEST(EncounterHandoff, RouteOrder) {
    EncounterStore store;
    // One pending operation must exist so that paths naming kOperation reach action lookup rather
    // than the not-found answer.
    ASSERT_EQ(store.create(request(kOperation)).status, 202);
    const std::string op = kBase + "/" + kOperation;
    const Headers json = {{"content-type", "application/json"}};
    const struct {
        Request request;
        int status;
        Json body;
    } cases[] = {
        {httpRequest("GET", kBase), 200, {}},
        {httpRequest("GET", kBase, {}, {}, false), 404,
         errorBody("Encounter handoff is available only on this computer.")},
        {httpRequest("POST", op + "/accept", kPage, {}, false), 404,
         errorBody("Encounter handoff is available only on this computer.")},
        {httpRequest("PUT", kBase, json), 403, kUseWindow},
        {httpRequest("HEAD", kBase, json), 403, kUseWindow},
        {httpRequest("get", kBase, json), 403, kUseWindow},
        {httpRequest("GET", op), 403, kUseWindow},
        {httpRequest("GET", kBase + "/"), 403, kUseWindow},
        {httpRequest("POST", kBase, {{"x-ostrel-client", "ostrel"}}, "{}"), 403, kUseWindow},
        {httpRequest("POST", op + "/results",
                     {{"origin", "http://127.0.0.1:8766"}, {"content-type", "text/json"}}),
         403, kUseWindow},
        {httpRequest(
             "POST", kBase,
             {{"x-ostrel-client", "ostrel"}, {"content-type", "Application/JSON; charset=UTF-8"}},
             "{}"),
         400, kInvalid},
        {httpRequest("POST", op, kPage), 404, kNotFound},
        {httpRequest("POST", op + "/accept/extra", kPage), 404, kNotFound},
        {httpRequest("POST", kBase + "/not-a-uuid/accept", kPage), 404, kNotFound},
        {httpRequest("POST", kBase + "/%2e%2e/accept", kPage), 404, kNotFound},
        {httpRequest("POST", kBase + "/0E7C4B0A-1F6D-4C0E-9A51-5B2F3C4D5E6F/results", kPage), 404,
         kNotFound},
        {httpRequest("POST", kBase + "/" + uuidNumber(9) + "/results", kPage), 404, kNotFound},
        {httpRequest("POST", op + "/cancel", kPage), 404,
         errorBody("Unknown encounter operation.")},
        // Empty pieces are left out.
        {httpRequest("POST", kBase + "//" + kOperation + "//results/", kPage), 400,
         errorBody("Choose one supported result for every monster instance after Fraymark has "
                   "saved the encounter.")},
        {httpRequest("GET", kBase + "/results/"), 400,
         errorBody("Choose a valid Ostrel occurrence.")},
        {httpRequest("GET", kBase + "/results/" + kOccurrence + "/"), 400,
         errorBody("Choose a valid Ostrel occurrence.")},
        {httpRequest("GET", kBase + "/results/" + kOccurrence), 200,
         Json{{"results", Json::array()}}},
    };
    // A null expected body means only the status is checked, as for the first listing.
    for (const auto& c : cases) {
        auto answer = store.send(c.request);
        EXPECT_EQ(answer.status, c.status) << c.request.method << " " << c.request.path;
        if (!c.body.is_null()) {
            EXPECT_EQ(answer.body, c.body) << c.request.path;
        }
    }
    // Paths that differ by a letter, by case or name another route must be declined by handle()
    // with false, for both GET and POST, so other handlers can take them.
    for (const std::string path : {"/api/adventure/encountersX", "/api/adventure/encounter",
                                   "/API/adventure/encounters", "/api/adventure/party"}) {
        EXPECT_FALSE(store.handoff->handle(httpRequest("GET", path))) << path;
        EXPECT_FALSE(store.handoff->handle(httpRequest("POST", path, kOstrel, "{}"))) << path;
    }
}

TEST(EncounterHandoff, CreateChecksTheCallerAndTheSizes) {
    EncounterStore store;
    const struct {
        const char* what;
        Headers headers;
    } callers[] = {
        {"no client header", {{"content-type", "application/json"}}},
        {"client in other case",
         {{"x-ostrel-client", "Ostrel"}, {"content-type", "application/json"}}},
        {"page origin",
         {{"x-ostrel-client", "ostrel"},
          {"origin", "http://127.0.0.1:8766"},
          {"content-type", "application/json"}}},
        {"empty origin",
         {{"x-ostrel-client", "ostrel"}, {"origin", ""}, {"content-type", "application/json"}}},
    };
    // Each caller here is refused with the generic 400 rather than 403: a missing or differently
    // cased client header, or any origin header at all, even an empty one.
    for (const auto& c : callers) {
        auto answer = store.create(request(kOperation), c.headers);
        EXPECT_EQ(answer.status, 400) << c.what;
        EXPECT_EQ(answer.body, kInvalid) << c.what;
    }
    // Refused creates stage nothing.
    EXPECT_TRUE(store.handoff->commands().empty());

    // Pictures do not count toward the 100000 bytes; the raw body stops at 400000.
    Json body = withPortraits(request(kOperation));
    // With its 22-byte prefix each picture is 23922 bytes, under the per-picture limit; twelve of
    // them make about 287000 bytes, over maxBodyBytes but under the raw limit.
    const std::string picture = "data:image/png;base64," + std::string(23900, 'A');
    for (int i = 0; i < 12; ++i)
        body["portraits"].push_back({{"portrait", picture}, {"instanceIds", {kGoblin1}}});
    std::string text = json::write(body);
    // Over 100000 bytes with its pictures, under once they are taken out: 202.
    ASSERT_GT(text.size(), EncounterHandoff::maxBodyBytes);
    EXPECT_EQ(store.send(httpRequest("POST", kBase, kOstrel, text)).status, 202);
    // The rest of the body alone over 100000 bytes: refused.
    Json big = request(uuidNumber(1));
    // One 100000-byte string inside a snapshot alone pushes the body without pictures over the
    // limit.
    big["combatants"][0]["statSnapshot"]["junk"] = std::string(100000, 'j');
    EXPECT_EQ(store.create(big).body, kInvalid);
    // Whatever it holds, a raw body over 400000 bytes is refused.
    std::string huge = json::write(withPortraits(request(uuidNumber(2))));
    // Pads with spaces to exactly one byte over the raw limit; after pop_back the body is exactly
    // at the limit and is accepted, so the bound is inclusive.
    huge += std::string(EncounterPortraits::maxBodyBytes + 1 - huge.size(), ' ');
    EXPECT_EQ(store.send(httpRequest("POST", kBase, kOstrel, huge)).body, kInvalid);
    huge.pop_back();
    EXPECT_EQ(store.send(httpRequest("POST", kBase, kOstrel, huge)).status, 202);
    // Bodies that are not one JSON object, or break a rule, change nothing.
    for (const std::string& bad : {std::string(), std::string("[]"), std::string("{"),
                                   std::string(100, '['), std::string("{\"operationId\":1}")})
        EXPECT_EQ(store.send(httpRequest("POST", kBase, kOstrel, bad)).body, kInvalid) << bad;
    // Only the two accepted creates are staged: the picture-heavy kOperation and the padded
    // uuidNumber(2).
    EXPECT_EQ(store.handoff->commands().size(), 2u);
}

// Checks what a create keeps and how a repeat of the same operation ID is answered.
TEST(EncounterHandoff, CreateStoresSanitizedRequestsAndReplaysSafely) {
    EncounterStore store;
    Json body = withPortraits(request(kOperation));
    // As the check below expects, format and size are kept with size trimmed, while the tabbed
    // speed and the unknown junk field are dropped.
    body["combatants"][0]["statSnapshot"] = {{"format", "tolvane-stat-snapshot-v1"},
                                             {"size", " Small "},
                                             {"speed", "fly\t30"},
                                             {"junk", 1}};
    // A null snapshot is stored as absent, not as an empty snapshot.
    body["combatants"][1]["statSnapshot"] = nullptr;
    auto answer = store.create(body);
    EXPECT_EQ(answer.status, 202);
    EXPECT_EQ(answer.body, (Json{{"operationId", kOperation}, {"status", "pending"}}));
    ASSERT_EQ(store.lines.size(), 1u);
    // One log line per staged operation, reporting only whether a campaign ID was given.
    EXPECT_EQ(store.lines[0],
              "[Fraymark Ostrel] staged operation=" + kOperation + " campaignIdPresent=no");
    const auto& stored = store.handoff->commands().at(0);
    EXPECT_EQ(stored.status, "pending");
    EXPECT_TRUE(stored.mapping.empty());
    EXPECT_EQ(json::write(toJson(*stored.request.combatants[0].statSnapshot)),
              R"({"format":"tolvane-stat-snapshot-v1","size":"Small"})");
    EXPECT_FALSE(stored.request.combatants[1].statSnapshot);
    EXPECT_FALSE(stored.request.source.campaignId);
    ASSERT_TRUE(store.handoff->portraitInbox().get(kOperation));
    EXPECT_EQ(store.handoff->portraitInbox().get(kOperation)->size(), 2u);
    // The file on disk equals an encoding of exactly the in-memory commands.
    EXPECT_EQ(readFile(store.file()), *encodeReceipts(store.handoff->commands()));

    // The same body again: 200 with the stored status, nothing written or logged.
    const int writes = store.writes;
    // With one of the two pictures removed the replay still matches the stored data, so portraits
    // are not part of the comparison, and the inbox is refilled from the replay.
    body["portraits"].erase(1);
    answer = store.create(body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, (Json{{"operationId", kOperation}, {"status", "pending"}}));
    EXPECT_EQ(store.writes, writes);
    EXPECT_EQ(store.lines.size(), 1u);
    EXPECT_EQ(store.handoff->portraitInbox().get(kOperation)->size(), 1u);  // kept again

    // The same identifier with other data is refused; in another letter case it is new.
    Json other = body;
    // A changed label or snapshot size under the same operation ID gives 409; only identical data
    // makes a replay.
    other["combatants"][0]["label"] = "Goblin A";
    EXPECT_EQ(store.create(other).status, 409);
    EXPECT_EQ(store.create(other).body,
              errorBody("This operation ID was already used for different encounter data."));
    Json changedSnapshot = body;
    changedSnapshot["combatants"][0]["statSnapshot"]["size"] = "Tiny";
    EXPECT_EQ(store.create(changedSnapshot).status, 409);
    Json upper = body;
    // An upper-case form of an ID is a different operation, and its campaign ID shows in the log
    // line.
    upper["operationId"] = "0E7C4B0A-1F6D-4C0E-9A51-5B2F3C4D5E6F";
    upper["source"]["campaignId"] = kGroup;
    EXPECT_EQ(store.create(upper).status, 202);
    EXPECT_EQ(store.lines.back(),
              "[Fraymark Ostrel] staged operation=0E7C4B0A-1F6D-4C0E-9A51-"
              "5B2F3C4D5E6F campaignIdPresent=yes");
    EXPECT_EQ(store.handoff->commands().size(), 2u);
}

// Replaying an accepted command restores its pictures to the inbox; an applied one still gets 200
// but its pictures are not kept.
TEST(EncounterHandoff, ReplaysAnswerTheStoredStatusAndRefillPicturesUntilApplied) {
    EncounterStore store;
    writeReceipts(store, {command(kOperation, "accepted"), command(uuidNumber(1), "applied")});
    Json accepted = withPortraits(request(kOperation));
    auto answer = store.create(accepted);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body["status"], "accepted");
    EXPECT_TRUE(store.handoff->portraitInbox().get(kOperation));
    answer = store.create(withPortraits(request(uuidNumber(1))));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body["status"], "applied");
    EXPECT_FALSE(store.handoff->portraitInbox().get(uuidNumber(1)));
}

TEST(EncounterHandoff, AdventureLimitComesBeforeThePendingLimit) {
    EncounterStore store;
    std::vector<EncounterCommand> applied;
    // Fills the fixture adventure with 200 applied receipts; applied commands are not pending, so
    // only the adventure limit can refuse the next create.
    for (int i = 0; i < 200; ++i)
        applied.push_back(command(uuidNumber(static_cast<std::uint64_t>(i) + 1), "applied"));
    writeReceipts(store, applied);
    auto answer = store.create(request(uuidNumber(500)));
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, errorBody("This Adventure has reached Fraymark\u2019s 200 retained "
                                     "encounter receipt limit."));
    EXPECT_EQ(json::write(answer.body).find("\\u"), std::string::npos);  // raw UTF-8
    EXPECT_EQ(store.create(request(uuidNumber(7))).status, 200);         // a replay still works
    // The limit is per adventure, so another adventure still has room.
    EXPECT_EQ(store.create(request(uuidNumber(501), kGroup)).status, 202);

    // 200 commands not yet applied across adventures: the pending message, even for an
    // adventure that has room; one applied frees a slot.
    std::vector<EncounterCommand> pending;
    // 200 commands, each in its own adventure, alternate accepted (even i) and pending (odd i), so
    // no adventure is near its own limit and only the pending limit applies.
    for (int i = 0; i < 200; ++i) {
        auto c =
            command(uuidNumber(static_cast<std::uint64_t>(i) + 1), i % 2 ? "pending" : "accepted");
        c.request.source.adventureId = uuidNumber(static_cast<std::uint64_t>(i) + 1, 'b');
        pending.push_back(c);
    }
    writeReceipts(store, pending);
    answer = store.create(request(uuidNumber(600)));
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, errorBody("Fraymark has too many pending encounter requests. Review "
                                     "or dismiss existing requests first."));
    // pending[0] is i = 0, an accepted one; marking it applied leaves 199 open commands.
    pending[0].status = "applied";
    writeReceipts(store, pending);
    EXPECT_EQ(store.create(request(uuidNumber(600))).status, 202);
}

TEST(EncounterHandoff, FailedSavesLeaveCommandsInboxAndFileAsTheyWere) {
    EncounterStore store;
    ASSERT_EQ(store.create(request(uuidNumber(1))).status, 202);
    const std::string before = readFile(store.file());
    const auto commands = store.handoff->commands();
    // With writes failing the create must roll back completely: the same command list, no staged
    // pictures, the old file and no new log line.
    store.failWrites = true;
    auto answer = store.create(withPortraits(request(kOperation)));
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, errorBody("Fraymark could not persist this request. Keep the Ostrel "
                                     "retry draft and try again."));
    EXPECT_EQ(store.handoff->commands(), commands);
    EXPECT_FALSE(store.handoff->portraitInbox().get(kOperation));
    EXPECT_EQ(readFile(store.file()), before);
    EXPECT_EQ(store.lines.size(), 1u);
    store.failWrites = false;
    EXPECT_EQ(store.create(withPortraits(request(kOperation))).status, 202);
    EXPECT_TRUE(store.handoff->portraitInbox().get(kOperation));

    // The same through a real failure: a folder where the file should be replaced.
    EncounterStore blocked;
    // A directory at the receipts path makes loading fail, which is reported as persistence
    // unavailable.
    std::filesystem::create_directory(blocked.file());
    blocked.start();
    EXPECT_TRUE(blocked.handoff->persistenceUnavailable());
}

// Results are taken only for an applied command, only from the page origin, within maxResultBytes
// and with exactly one outcome per instance, and are stored once in combatant order.
TEST(EncounterHandoff, ResultsAreRecordedOnceInCombatantOrder) {
    EncounterStore store;
    writeReceipts(store, {command(uuidNumber(1), "pending"), command(uuidNumber(2), "accepted"),
                          command(kOperation, "applied")});
    const Json refused = errorBody(
        "Choose one supported result for every monster instance after "
        "Fraymark has saved the encounter.");
    const std::string reversed = outcomes({{kGoblin2, "fled"}, {kGoblin1, "defeated"}});
    // Pending and accepted commands refuse results with the same message used for bad result
    // bodies.
    EXPECT_EQ(store.post(uuidNumber(1), "results", reversed).body, refused);
    EXPECT_EQ(store.post(uuidNumber(2), "results", reversed).body, refused);
    // The page origin must match exactly: no trailing slash, same scheme case, same port; the
    // client header that creates use is not enough.
    for (const Headers& headers :
         {Headers{{"content-type", "application/json"}},
          Headers{{"origin", "http://127.0.0.1:8766/"}, {"content-type", "application/json"}},
          Headers{{"origin", "HTTP://127.0.0.1:8766"}, {"content-type", "application/json"}},
          Headers{{"origin", "http://127.0.0.1:8767"}, {"content-type", "application/json"}},
          Headers{{"x-ostrel-client", "ostrel"}, {"content-type", "application/json"}}}) {
        auto answer = store.post(kOperation, "results", reversed, headers);
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(answer.body,
                  errorBody("Record encounter results from the local Fraymark GM window."));
    }
    // One byte over maxResultBytes is refused; after pop_back further down, the same body at
    // exactly the limit is accepted.
    std::string padded =
        reversed + std::string(EncounterHandoff::maxResultBytes + 1 - reversed.size(), ' ');
    EXPECT_EQ(store.post(kOperation, "results", padded).body, refused);
    // A repeated instance leaves the other goblin without an outcome, so it is refused.
    EXPECT_EQ(
        store.post(kOperation, "results", outcomes({{kGoblin1, "fled"}, {kGoblin1, "fled"}})).body,
        refused);

    // A failed save answers 503 and leaves the command without a result, so the same results can
    // be retried.
    store.failWrites = true;
    auto answer = store.post(kOperation, "results", reversed);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, errorBody("Fraymark could not save the result receipt. Retry the "
                                     "same results after restoring app storage."));
    EXPECT_FALSE(store.handoff->commands()[2].result);
    store.failWrites = false;

    padded.pop_back();
    answer = store.post(kOperation, "results", padded);
    EXPECT_EQ(answer.status, 200);
    // Outcomes are stored in combatant order, kGoblin1 first, though the body listed kGoblin2
    // first; recordedAt comes from the fixture clock.
    const Json result = {
        {"outcomes", Json::array({{{"instanceId", kGoblin1}, {"outcome", "defeated"}},
                                  {{"instanceId", kGoblin2}, {"outcome", "fled"}}})},
        {"recordedAt", "2026-03-14T18:05:09Z"}};
    EXPECT_EQ(answer.body, (Json{{"operationId", kOperation}, {"result", result}}));

    // The same outcomes in another order later: the stored receipt with its first time.
    store.nowMs += 3600 * 1000;
    const int writes = store.writes;
    answer =
        store.post(kOperation, "results", outcomes({{kGoblin1, "defeated"}, {kGoblin2, "fled"}}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body["result"], result);
    answer =
        store.post(kOperation, "results", outcomes({{kGoblin1, "captured"}, {kGoblin2, "fled"}}));
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body,
              errorBody("This encounter already has a saved result receipt. Ostrel can "
                        "retry the same result, but Fraymark cannot rewrite it."));
    EXPECT_EQ(store.writes, writes);
}

TEST(EncounterHandoff, ListAndResultsByOccurrenceSurviveARestartByteForByte) {
    EncounterStore store;
    std::vector<EncounterCommand> commands;
    // 250 pending plus two applied make 252 commands; the list keeps the newest 200, so 52 are
    // skipped, index 0 is uuidNumber(53) and index 199 is the last, uuidNumber(900).
    for (int i = 1; i <= 250; ++i)
        commands.push_back(command(uuidNumber(static_cast<std::uint64_t>(i)), "pending"));
    // Two applied commands share one occurrence but only this one has a result, so the occurrence
    // query returns one entry.
    auto withResult = command(kOperation, "applied", uuidNumber(77, 'c'));
    withResult.result =
        EncounterResult{{{kGoblin1, "fled"}, {kGoblin2, "defeated"}}, "2026-01-02T03:04:05Z"};
    commands.push_back(withResult);
    commands.push_back(command(uuidNumber(900), "applied", uuidNumber(77, 'c')));  // no result
    writeReceipts(store, commands);

    auto list = store.get(kBase);
    ASSERT_EQ(list.body["commands"].size(), 200u);
    EXPECT_EQ(list.body["commands"][0]["request"]["operationId"], uuidNumber(53));
    EXPECT_EQ(list.body["commands"][199]["request"]["operationId"], uuidNumber(900));
    // The list shows the full request, snapshot included, for the command at index 198.
    EXPECT_TRUE(list.body["commands"][198]["request"]["combatants"][0].contains("statSnapshot"));

    auto results = store.get(kBase + "/results/" + uuidNumber(77, 'c'));
    ASSERT_EQ(results.body["results"].size(), 1u);
    const Json& shown = results.body["results"][0];
    EXPECT_EQ(shown["request"]["operationId"], kOperation);
    // The results view leaves snapshots out of its copy of the request.
    EXPECT_FALSE(shown["request"]["combatants"][0].contains("statSnapshot"));
    EXPECT_EQ(shown["result"]["recordedAt"], "2026-01-02T03:04:05Z");
    // The stored command keeps its snapshot.
    EXPECT_TRUE(store.handoff->commands()[250].request.combatants[0].statSnapshot);
    // An identifier that differs only in letter case selects nothing.
    EXPECT_EQ(store.get(kBase + "/results/CCCCCCCC-0000-4000-8000-00000000004D").body["results"],
              Json::array());

    // Reloading from the file must reproduce both answers byte for byte, order included.
    store.start();
    EXPECT_EQ(json::write(store.get(kBase).body), json::write(list.body));
    EXPECT_EQ(json::write(store.get(kBase + "/results/" + uuidNumber(77, 'c')).body),
              json::write(results.body));
}

TEST(EncounterHandoff, UnreadableFilesAnswer503AndAreKeptUntilTheReset) {
    // Each content below must make loading fail: broken or non-array JSON, a numeric status, an
    // empty file, a lone byte-order mark and an entry with no fields.
    const std::string pending = *encodeReceipts({command(kOperation, "pending")});
    std::string numericStatus = pending;
    // 9 is the length of "pending" with its quotes, so only the status value becomes the number 1.
    numericStatus.replace(numericStatus.find("\"pending\""), 9, "1");
    const std::string files[] = {"{", "{}", "[1]", numericStatus, "", "\xEF\xBB\xBF", "[{}]"};
    for (const auto& bytes : files) {
        EncounterStore store;
        store.folder.write("ostrel-encounters.json", bytes);
        store.start();
        ASSERT_TRUE(store.handoff->persistenceUnavailable()) << bytes;
        const Json unavailable = errorBody(
            "Fraymark encounter receipts could not be read. Preserve ostrel-encounters.json and "
            "restore valid app data before retrying.");
        // Every route, DELETE on the collection included, gets the same 503 while the file is
        // unreadable.
        for (const auto& r :
             {httpRequest("GET", kBase),
              httpRequest("POST", kBase, kOstrel, json::write(request(kOperation))),
              httpRequest("GET", kBase + "/results/" + kOccurrence),
              httpRequest("POST", kBase + "/" + kOperation + "/results", kPage, "{}"),
              httpRequest("DELETE", kBase)}) {
            auto answer = store.send(r);
            EXPECT_EQ(answer.status, 503) << bytes << " " << r.method << " " << r.path;
            EXPECT_EQ(answer.body, unavailable);
        }
        // The LAN answer still comes first.
        EXPECT_EQ(store.send(httpRequest("GET", kBase, {}, {}, false)).status, 404);
        // The unreadable file is neither rewritten nor counted as a write until the reset.
        EXPECT_EQ(readFile(store.file()), bytes);
        EXPECT_EQ(store.writes, 0);

        // resetReceipts replaces the file with an empty array, clears the unavailable state and
        // lets creates work again.
        ASSERT_TRUE(store.handoff->resetReceipts());
        EXPECT_FALSE(store.handoff->persistenceUnavailable());
        EXPECT_EQ(readFile(store.file()), "[]");
        EXPECT_EQ(store.create(request(kOperation)).status, 202);
    }
    // A folder at the file's path cannot be read either.
    EncounterStore store;
    // A non-empty directory at the path is unreadable too, and loading must leave it in place.
    std::filesystem::create_directories(store.file() / "inside");
    store.start();
    EXPECT_TRUE(store.handoff->persistenceUnavailable());
    EXPECT_EQ(store.get(kBase).status, 503);
    EXPECT_TRUE(std::filesystem::is_directory(store.file() / "inside"));
}

TEST(EncounterHandoff, ResetEmptiesTheStoreEvenWhenItsWriteFails) {
    EncounterStore store;
    ASSERT_EQ(store.create(withPortraits(request(kOperation))).status, 202);
    ASSERT_EQ(store.create(request(uuidNumber(1))).status, 202);
    // Only the first create carried pictures, so the inbox holds one operation.
    ASSERT_EQ(store.handoff->portraitInbox().count(), 1u);

    store.failWrites = true;
    // With writes failing, reset returns false yet still clears commands and pictures in memory,
    // so the list answers empty.
    EXPECT_FALSE(store.handoff->resetReceipts());
    EXPECT_TRUE(store.handoff->commands().empty());
    EXPECT_EQ(store.handoff->portraitInbox().count(), 0u);
    EXPECT_EQ(store.get(kBase).body, (Json{{"commands", Json::array()}}));
    // The old file stays: its receipts come back after a restart.
    store.start();
    EXPECT_EQ(store.handoff->commands().size(), 2u);

    store.failWrites = false;
    EXPECT_TRUE(store.handoff->resetReceipts());
    EXPECT_EQ(readFile(store.file()), "[]");
    store.start();
    EXPECT_TRUE(store.handoff->commands().empty());
}

// A write cut short by a crash leaves its temporary file: it goes when the store loads and when
// it is reset.
TEST(EncounterHandoff, LeftoversOfInterruptedWritesGo) {
    EncounterStore store;
    // A temporary file name next to the receipts file, which both start() and resetReceipts() must
    // remove.
    const std::string leftover = ".ostrel-encounters.json.0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmp";
    store.folder.write(leftover, "[]");
    store.start();
    EXPECT_FALSE(std::filesystem::exists(store.folder / leftover));
    store.folder.write(leftover, "[]");
    EXPECT_TRUE(store.handoff->resetReceipts());
    EXPECT_FALSE(std::filesystem::exists(store.folder / leftover));
}

TEST(EncounterHandoff, NulAndUnicodeInTextsSurviveARestart) {
    EncounterStore store;
    Json body = request(kOperation);
    body["combatants"][0]["label"] = std::string("\0", 1);
    // Multi-byte UTF-8 and markup-like text, which must be stored and reloaded unchanged.
    body["combatants"][1]["label"] = "Gobl\xC3\xADn \xE2\x80\xAE</script>";
    ASSERT_EQ(store.create(body).status, 202);
    EXPECT_NE(readFile(store.file()).find("\\u0000"), std::string::npos);
    const auto before = store.handoff->commands();
    store.start();
    EXPECT_EQ(store.handoff->commands(), before);
    // After the reload the same body is still a replay, so the reloaded texts compare equal to the
    // stored ones.
    EXPECT_EQ(store.create(body).status, 200);
}

}  // namespace
}  // namespace tolvane
