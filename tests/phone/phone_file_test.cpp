// The session file against a power cut, passing read errors and a full disk, watched and
// failed at the system calls in a child process; and the bounds that keep it readable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "phone/phone_host_fixture.hpp"
#include "support/descriptors.hpp"
#include "support/failing_allocation.hpp"
#include "support/system_calls.hpp"

namespace tolvane {
namespace {

using testing::PhoneHostTest;
using testing::PhoneReply;

// ---- What the child records and fails (plain globals: the judge runs as a signal handler) --

enum Event : char { dataSync = 'd', rename = 'r', folderSync = 'f', answer = 'a' };
char events[512];
std::atomic<int> eventCount{0};
std::atomic<bool> diskFull{false};
std::atomic<bool> readsFail{false};

void note(Event event) {
    const int i = eventCount.fetch_add(1);
    if (i < static_cast<int>(sizeof events)) events[i] = event;
}

// What was noted since the last call, as letters.
std::string takeEvents() {
    const int n = std::min(eventCount.exchange(0), static_cast<int>(sizeof events));
    return std::string(events, static_cast<std::size_t>(n));
}

// Whether the descriptor names a file whose path contains `part`.
bool fdPathHas(long fd, const char* part) {
    char link[32] = "/proc/self/fd/";
    char digits[16];
    int n = 0;
    for (long v = fd; n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    std::size_t at = std::strlen(link);
    while (n > 0) link[at++] = digits[--n];
    link[at] = '\0';
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    return std::strstr(target, part) != nullptr;
}

int recordSyncsAndRenames(long number, const long* args) {
    if (number == SYS_fsync || number == SYS_fdatasync) {
        struct stat st {};
        const bool folder = ::fstat(static_cast<int>(args[0]), &st) == 0 && S_ISDIR(st.st_mode);
        note(folder ? folderSync : dataSync);
    } else {
        note(rename);
    }
    return 0;
}

int failWhileTheDiskIsFull(long, const long* args) {
    return diskFull.load() && fdPathHas(args[0], "/.mobile-session.json.") ? ENOSPC : 0;
}

int failSessionReads(long, const long* args) {
    return readsFail.load() && fdPathHas(args[0], "/mobile-session.json") ? EIO : 0;
}

const std::string hero = "3f2a9c1e-0000-4000-8000-000000000001";

class PhoneFileTest : public PhoneHostTest {
  public:
    // A request on the side that may answer later, its answer noted among the system calls;
    // its writes run after the route has returned, as on the writer's own thread.
    PhoneReply noted(const std::string& method, const std::string& path, const std::string& body,
                     bool local = true, Headers headers = {}) {
        Request r{method, path, std::move(headers), {}, body, local};
        PhoneReply reply;
        holdBackWrites(true);
        host->handle(r, [&reply](Answer given) {
            note(answer);
            reply = {given.status, given.body};
        });
        holdBackWrites(false);
        runWrites();
        return reply;
    }
    std::shared_ptr<testing::PendingReply> setTemp(const std::string& operation, int amount) {
        return send(
            "POST", "/mobile/characters/" + hero + "/hp",
            Json{{"action", "temp"}, {"amount", amount}, {"operationId", operation}}.dump());
    }
    Json character() {
        const Json list = call("GET", "/mobile/characters").body;
        for (const auto& c : list["characters"])
            if (c["id"] == hero) return c;
        return nullptr;
    }
};

// A forced write syncs the temporary file's data, renames it, syncs the folder, and only then
// is answered; every other write of the session file syncs its data before the rename.
TEST_F(PhoneFileTest, EveryWriteSyncsItsDataAndForcedOnesTheFolderBeforeTheirAnswer) {
    build();
    const std::string ana = pair();
    share(ana, {hero});
    const std::string plain = "11111111-2222-4333-8444-555555555555";
    auto child = [&] {
        std::string failures;
        auto expect = [&](const char* what, const std::string& seen, const char* wanted) {
            if (seen != wanted) failures += std::string(what) + ": " + seen + " ";
        };
        if (!testing::watchSystemCalls(
                {SYS_fsync, SYS_fdatasync, SYS_rename, SYS_renameat, SYS_renameat2},
                &recordSyncsAndRenames)) {
            failures += "no filter ";
        }
        noted("POST", "/mobile/pair", Json{{"code", code()}}.dump(), false);
        expect("pairing", takeEvents(), "drfa");
        noted("POST", "/mobile/characters/" + hero + "/hp",
              R"({"action":"heal","amount":1,"operationId":"op-1"})");
        expect("hit-point change", takeEvents(), "drfa");
        const std::string bo = pair("Bo");
        takeEvents();
        noted("POST", "/mobile/unpair", "", false, {{"authorization", "Bearer " + bo}});
        expect("unpairing", takeEvents(), "drfa");

        // A phone's own change and the check-ins: data, then the rename.
        share(ana, {hero, hero + "2"});
        expect("sync with a change", takeEvents(), "dr");
        share(ana, {hero, hero + "2"});
        expect("sync with nothing new", takeEvents(), "");
        scheduler.runAll();
        expect("check-ins a minute later", takeEvents(), "dr");
        if (!host->resetLocalData()) failures += "reset failed ";
        expect("reset", takeEvents(), "drf");

        // The plain-token conversion at start.
        PhoneState old = host->state();
        old.tokens[plain] = "Old";
        writeFile(old.encode());
        takeEvents();
        build();
        expect("plain-token conversion", takeEvents(), "dr");
        std::fputs(failures.c_str(), stderr);
        std::_Exit(failures.empty() ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// The passing read errors: out of descriptors, and reads of the session file that fail with an
// I/O error. In the child: installs the fault and gives what ends it; nothing when it cannot.
struct ReadFault {
    const char* name;
    std::function<std::function<void()>()> install;
};
const ReadFault readFaults[] = {
    {"out of descriptors",
     []() -> std::function<void()> {
         auto exhausted = std::make_shared<testing::ExhaustedDescriptors>();
         if (!exhausted->full()) return nullptr;
         return [exhausted] { exhausted->release(); };
     }},
    {"I/O error",
     []() -> std::function<void()> {
         readsFail = true;
         if (!testing::watchSystemCalls({SYS_read}, &failSessionReads)) return nullptr;
         return [] { readsFail = false; };
     }},
};

// Out of descriptors or with an I/O error at start, the host neither starts afresh nor touches
// the file: the phone routes answer 503, and the first request after the error has passed
// reads the file and is answered from it.
TEST_F(PhoneFileTest, AStartThatCannotReadTheFileLeavesItAndReadsItOnceTheErrorPasses) {
    build();
    const std::string ana = pair();
    share(ana, {hero});
    host.reset();
    const std::string stored = fileText();
    const std::string unreadable =
        "Fraymark could not read its saved phone connections. Try again in a moment.";
    for (const auto& fault : readFaults) {
        SCOPED_TRACE(fault.name);
        auto child = [&] {
            std::string failures;
            const auto pass = fault.install();
            if (!pass) failures += "fault not installed; ";
            build();
            const Headers bearer{{"authorization", "Bearer " + ana}};
            const struct {
                std::string method, path, body;
                bool local;
                Headers headers;
            } routes[] = {
                {"POST", "/mobile/pair", R"({"code":"123457"})", false, {}},
                {"POST", "/mobile/sync", "{}", false, bearer},
                {"POST", "/mobile/unpair", "", false, bearer},
                {"GET", "/mobile/host", "", true, {}},
                {"GET", "/mobile/characters", "", true, {}},
                {"POST",
                 "/mobile/characters/" + hero + "/hp",
                 R"({"action":"damage","amount":1,"operationId":"x"})",
                 true,
                 {}},
                {"POST", "/mobile/generation/status", Json{{"characterId", hero}}.dump(), false,
                 bearer},
            };
            for (const auto& r : routes) {
                auto reply = call(r.method, r.path, r.body, r.local, r.headers);
                if (reply.status != 503 || reply.error() != unreadable)
                    failures += r.path + " answered " + std::to_string(reply.status) + "; ";
            }
            if (pass) pass();
            // Read at the next request, as it was: the phone and its character are there.
            auto card = call("GET", "/mobile/host");
            if (card.status != 200 || card.body["players"] != 1 || card.body["characters"] != 1)
                failures += "card after " + card.body.dump() + "; ";
            if (fileText() != stored) failures += "file changed; ";
            std::fputs(failures.c_str(), stderr);
            std::_Exit(failures.empty() ? 0 : 1);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    }
    EXPECT_EQ(fileText(), stored);
}

// The reviewed reset clears sessions that cannot be read: it writes a fresh state over them
// and counts them as none, as the summary does. Where the fresh state cannot be written either
// (no descriptor for it), the reset fails and the file is read as it was once it can be.
TEST_F(PhoneFileTest, TheResetWritesOverAFileThatCannotBeRead) {
    build();
    const std::string ana = pair();
    share(ana, {hero});
    host.reset();
    const std::string stored = fileText();
    const std::map<std::string, int> noPhones = {
        {"pairedPhones", 0}, {"sharedCharacters", 0}, {"displayDevices", 2}};
    for (const auto& fault : readFaults) {
        SCOPED_TRACE(fault.name);
        writeFile(stored);
        const bool writable = std::string(fault.name) == "I/O error";
        auto child = [&] {
            std::string failures;
            const auto pass = fault.install();
            if (!pass) failures += "fault not installed; ";
            build();
            if (host->localResetSummary() != noPhones) failures += "summary; ";
            const auto counts = host->resetLocalData();
            if (writable ? counts != noPhones : counts.has_value()) failures += "reset answer; ";
            if (pass) pass();
            const Json card = call("GET", "/mobile/host").body;
            const int players = writable ? 0 : 1;
            if (card["players"] != players) failures += "card after " + card.dump() + "; ";
            if (writable) {
                auto written = PhoneState::decode(fileText());
                if (!written || !written->tokens.empty() ||
                    written->pairingCode != card["pairingCode"])
                    failures += "file after " + fileText() + "; ";
                if (phone("/mobile/sync", ana, "{}").status != 401)
                    failures += "old token still paired; ";
            } else if (fileText() != stored) {
                failures += "file changed; ";
            }
            std::fputs(failures.c_str(), stderr);
            std::_Exit(failures.empty() ? 0 : 1);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    }
}

// With the disk full, pairing and the game master's hit-point change are answered 503 and
// undone, a phone never sees a change that was not written, and a phone's own changes are
// answered as before; once the disk has room, a restart agrees with every answer given.
TEST_F(PhoneFileTest, AFullDiskRefusesForcedChangesAndARestartAgreesWithEveryAnswer) {
    build();
    const std::string ana = pair();
    share(ana, {hero});
    const std::string notSaved =
        "Fraymark could not save this change: the computer's disk is full or cannot be written.";
    auto child = [&] {
        std::string failures;
        auto check = [&](bool ok, const std::string& what) {
            if (!ok) failures += what + "; ";
        };
        check(testing::watchSystemCalls({SYS_write}, &failWhileTheDiskIsFull), "no filter");
        const std::string codeBefore = code();
        diskFull = true;

        auto paired = call("POST", "/mobile/pair", Json{{"code", codeBefore}}.dump(), false);
        check(paired.status == 503 && paired.error() == notSaved,
              "pairing answered " + paired.body.dump());
        check(card()["players"] == 1 && code() == codeBefore, "pairing kept " + card().dump());
        auto changed = setTemp("op-full", 7)->wait();
        check(changed.status == 503 && changed.error() == notSaved,
              "change answered " + changed.body.dump());
        check(character()["hp"]["temp"] == 0 && character()["revision"] == 1,
              "change kept " + character().dump());
        // A phone's own change is answered as ever; its next sync sends it again.
        check(share(ana, {hero, hero + "2"}).status == 200, "own change refused");

        // The owner's sync waits for the change's write, and sees it undone.
        holdBackWrites(true);
        auto held = setTemp("op-held", 5);
        const Json sheet = {{"characters",
                             {{{"id", hero},
                               {"name", "C"},
                               {"hp", {{"current", 1}, {"max", 2}, {"temp", 0}}},
                               {"revision", 1}}}}};
        auto synced =
            send("POST", "/mobile/sync", sheet.dump(), false, {{"authorization", "Bearer " + ana}});
        check(!held->answered() && !synced->answered(), "answered before the write");
        runWrites();
        check(held->wait().status == 503, "held change answered " + held->wait().body.dump());
        auto seen = synced->wait();
        check(seen.status == 200 && seen.body["changes"].empty() &&
                  seen.body["characters"][0]["hp"]["temp"] == 0,
              "sync saw " + seen.body.dump());
        holdBackWrites(false);

        diskFull = false;
        const std::string bo = pair("Bo");
        auto applied = setTemp("op-ok", 4)->wait();
        check(applied.status == 200 && applied.body["character"]["hp"]["temp"] == 4,
              "change after " + applied.body.dump());

        host.reset();
        build();
        const PhoneState state = host->state();
        check(state.tokens.size() == 2 && state.tokens.count(testing::digestOf(bo)),
              "phones after restart");
        check(state.processedOperations == std::vector<std::string>{"op-ok"},
              "operations after restart");
        const auto& queued = state.changes.at(testing::digestOf(ana));
        check(queued.size() == 1 && queued[0].operationId == "op-ok", "queue after restart");
        check(share(bo, {}).status == 200, "Bo's token after restart");
        std::fputs(failures.c_str(), stderr);
        std::_Exit(failures.empty() ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A folder that cannot be synced after the rename leaves the pairing in the file: it is
// answered as done, and a restart knows the phone.
TEST_F(PhoneFileTest, APairingWhoseFolderCannotBeSyncedStandsAsTheFileDoes) {
    build();
    auto child = [&] {
        const bool installed = testing::failSystemCall(SYS_openat, EMFILE, 2, O_DIRECTORY);
        const std::string token = pair();
        host.reset();
        build();
        const bool known = !token.empty() && share(token, {hero}).status == 200;
        std::_Exit(installed && known ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// What paired phones send is bounded so that the file always stays within what the host reads
// back; what would pass a bound is refused with its reason and changes nothing. The game
// master's changes need no bound of their own: a phone's queue holds one per character.
TEST_F(PhoneFileTest, SharedCharactersQueuedChangesAndNamesAreBounded) {
    auto sheet = [](int phone, int count, const std::string& name = "C") {
        Json characters = Json::array();
        for (int c = 0; c < count; ++c) {
            char id[64];
            std::snprintf(id, sizeof id, "3f2a9c1e-0000-4000-8000-%06d%06d", phone, c);
            characters.push_back({{"id", id},
                                  {"name", name},
                                  {"hp", {{"current", 1}, {"max", 2}, {"temp", 0}}},
                                  {"revision", 1}});
        }
        return Json{{"characters", characters}};
    };
    // Nine other phones share 200 characters each, and one has 999 changes of one character,
    // which an earlier version queued, that it never took.
    PhoneState full;
    full.pairingCode = "123456";
    for (int p = 1; p <= 9; ++p) {
        const std::string digest = testing::digestOf("phone-" + std::to_string(p));
        full.tokens[digest] = "P";
        const Json shared = sheet(p, 200);
        for (const auto& c : shared["characters"]) {
            full.characters[c["id"]] = {c["id"], "C", {1, 2, 0}, 1, digest};
        }
    }
    const std::string slow = testing::digestOf("phone-1");
    const std::string slowCharacter = full.characters.begin()->first;
    for (int i = 0; i < 999; ++i) {
        full.changes[slow].push_back({"q-" + std::to_string(i), slowCharacter, {1, 2, 0}, 2});
    }
    writeFile(full.encode());
    build();
    const std::string ana = pair();

    const struct {
        int count;
        int status;
        std::string error;
    } shares[] = {
        {201, 409, "Fraymark keeps at most 200 characters from one phone."},
        {200, 200, ""},  // 2000 at the table
        {199, 200, ""},
    };
    for (const auto& c : shares) {
        auto reply = phone("/mobile/sync", ana, sheet(0, c.count).dump());
        EXPECT_EQ(reply.status, c.status) << c.count;
        EXPECT_EQ(reply.error(), c.error) << c.count;
    }
    EXPECT_EQ(host->state().characters.size(), 1999u);
    const std::string bo = pair("Bo");
    auto beyond = phone("/mobile/sync", bo, sheet(20, 2).dump());
    EXPECT_EQ(beyond.status, 409);
    EXPECT_EQ(beyond.error(), "Fraymark keeps at most 2000 characters shared at the table.");
    EXPECT_EQ(host->state().characters.size(), 1999u);
    EXPECT_EQ(phone("/mobile/sync", bo, sheet(20, 1).dump()).status, 200);

    // A queue is read as it stands; the next change of its character replaces all of it.
    EXPECT_EQ(host->state().changes.at(slow).size(), 999u);
    auto next = call("POST", "/mobile/characters/" + slowCharacter + "/hp",
                     R"({"action":"heal","amount":1,"operationId":"q-999"})");
    EXPECT_EQ(next.status, 200);
    const auto queued = host->state().changes.at(slow);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].operationId, "q-999");
    EXPECT_EQ(queued[0].revision, 2);

    // A name of 80 characters is skipped when its bytes pass the bound.
    std::string heavy;
    for (int i = 0; i < 80; ++i) {
        heavy += "a";
        for (int mark = 0; mark < 26; ++mark) heavy += "\xCC\x81";  // U+0301
    }
    auto named = phone("/mobile/sync", bo, sheet(20, 1, heavy).dump());
    EXPECT_EQ(named.status, 200);
    EXPECT_TRUE(named.body["characters"].empty()) << heavy.size();
}

// A phone left paired that never syncs (a player who plays on without it) never makes the game
// master's changes fail: each change of a character replaces the older ones still queued for
// it, so the queue and the file stay as small as the characters shared.
TEST_F(PhoneFileTest, APhoneThatNeverSyncsKeepsOneChangePerCharacter) {
    build();
    const std::string ana = pair();
    const std::string other = hero + "2";
    share(ana, {hero, other});
    const std::string ids[] = {hero, other};
    const int changes = 1500;
    int refused = 0;
    for (int i = 0; i < changes; ++i) {
        auto reply =
            call("POST", "/mobile/characters/" + ids[i % 2] + "/hp",
                 Json{{"action", "temp"}, {"amount", i}, {"operationId", "op-" + std::to_string(i)}}
                     .dump());
        if (reply.status != 200) ++refused;
    }
    EXPECT_EQ(refused, 0);
    // A repeated operation is still answered as applied, and queues nothing.
    auto repeated = call("POST", "/mobile/characters/" + hero + "/hp",
                         R"({"action":"temp","amount":5,"operationId":"op-0"})");
    EXPECT_EQ(repeated.status, 200);
    EXPECT_EQ(repeated.body["character"]["hp"]["temp"], changes - 2);

    const auto written = PhoneState::decode(fileText());
    ASSERT_TRUE(written);
    EXPECT_EQ(written->changes.at(testing::digestOf(ana)).size(), 2u);
    EXPECT_EQ(written->processedOperations.size(), static_cast<std::size_t>(changes));

    const Json seen = share(ana, {hero, other}).body["changes"];
    ASSERT_EQ(seen.size(), 2u) << seen;
    for (int last : {changes - 2, changes - 1}) {
        const Json& change = seen[static_cast<std::size_t>(last % 2)];
        EXPECT_EQ(change["operationId"], "op-" + std::to_string(last));
        EXPECT_EQ(change["characterId"], ids[last % 2]);
        EXPECT_EQ(change["hp"]["temp"], last);
        EXPECT_EQ(change["revision"], changes / 2 + 1);
    }
}

// A stalled disk holds a sync that waits for the game master's change at most five seconds: it
// is answered 503, without the change, and the phone's next sync waits again.
TEST_F(PhoneFileTest, ASyncWaitsForAnUnwrittenChangeAtMostItsBound) {
    build();
    const std::string ana = pair();
    share(ana, {hero});
    holdBackWrites(true);
    auto changed = setTemp("op-stalled", 3);
    auto sync = [&] {
        return send("POST", "/mobile/sync", R"({"acknowledged":[]})", false,
                    {{"authorization", "Bearer " + ana}});
    };
    auto waiting = sync();
    EXPECT_FALSE(waiting->answered());
    std::optional<std::size_t> bound;
    for (std::size_t i = 0; i < scheduler.pending(); ++i)
        if (scheduler.delayOf(i) == PhoneSessionHost::syncWaitMs) bound = i;
    ASSERT_TRUE(bound);
    EXPECT_EQ(PhoneSessionHost::syncWaitMs, 5000);
    scheduler.run(*bound);
    const PhoneReply late = waiting->wait();
    EXPECT_EQ(late.status, 503);
    EXPECT_EQ(late.error(),
              "Fraymark is still saving a change to this player's characters. Try again in a "
              "moment.");
    EXPECT_FALSE(late.body.contains("changes"));

    auto again = sync();
    EXPECT_FALSE(again->answered());
    runWrites();
    holdBackWrites(false);
    EXPECT_EQ(changed->wait().status, 200);
    const PhoneReply seen = again->wait();
    EXPECT_EQ(seen.status, 200);
    ASSERT_EQ(seen.body["changes"].size(), 1u) << seen.body;
    EXPECT_EQ(seen.body["changes"][0]["operationId"], "op-stalled");
    // The second sync's bound passes after its answer and changes nothing.
    scheduler.runAll();
    EXPECT_EQ(sync()->wait().status, 200);
}

// A write that cannot be handed to the writer, or that throws, fails alone: its change is
// answered 503 and undone, a sync is not held by it, and the next change is written.
TEST_F(PhoneFileTest, AWriteThatCannotBePostedOrThrowsFailsAloneAndTheNextIsWritten) {
    enum class Fault { none, post, write };
    Fault fault = Fault::none;
    writer = [&fault](std::function<void()> work) {
        const Fault now = std::exchange(fault, Fault::none);
        if (now == Fault::post) throw std::runtime_error("the writer's queue is gone");
        if (now == Fault::write) testing::failNextAllocation();
        work();
    };
    build();
    const std::string ana = pair();
    share(ana, {hero});
    int temp = 0;
    int revision = 1;
    for (Fault f : {Fault::post, Fault::write}) {
        const std::string name = f == Fault::post ? "post" : "write";
        SCOPED_TRACE(name);
        fault = f;
        const PhoneReply failed = setTemp("op-" + name, 7)->wait();
        EXPECT_EQ(failed.status, 503);
        EXPECT_EQ(failed.error(),
                  "Fraymark could not save this change: the computer's disk is full or cannot "
                  "be written.");
        EXPECT_EQ(character()["hp"]["temp"], temp);
        EXPECT_EQ(character()["revision"], revision);
        const Json seen = share(ana, {hero}).body["changes"];
        for (const auto& queued : seen) EXPECT_NE(queued["operationId"], "op-" + name);

        ++temp;
        ++revision;
        const PhoneReply next = setTemp("op-after-" + name, temp)->wait();
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(PhoneState::decode(fileText())->characters.at(hero).hp.temp, temp);
    }
    // Each failure once, and once that writes work again.
    const auto lines = logged();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("Could not write") != std::string::npos;
                            }),
              2);
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("Wrote") != std::string::npos; }),
        2);
}

}  // namespace
}  // namespace tolvane
