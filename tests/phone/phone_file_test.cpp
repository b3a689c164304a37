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
#include <string>
#include <vector>

#include "phone/phone_host_fixture.hpp"
#include "support/descriptors.hpp"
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
    const struct {
        const char* name;
        // In the child: installs the fault and gives what ends it; nothing when it cannot.
        std::function<std::function<void()>()> fault;
    } faults[] = {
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
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        auto child = [&] {
            std::string failures;
            const auto pass = f.fault();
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
            if (host->resetLocalData() || display.resets != 0) failures += "reset ran; ";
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
// back; what would pass a bound is refused with its reason and changes nothing.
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
    // Nine other phones share 200 characters each, and one has 999 changes it never took.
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

    // The thousandth unacknowledged change is the last.
    auto change = [&](const std::string& operation) {
        return call("POST", "/mobile/characters/" + slowCharacter + "/hp",
                    Json{{"action", "heal"}, {"amount", 1}, {"operationId", operation}}.dump());
    };
    EXPECT_EQ(change("q-999").status, 200);
    auto refused = change("q-1000");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.error(),
              "This player's phone has not taken the last 1000 HP changes yet. Open Fraymark on "
              "the phone, then try again.");
    EXPECT_EQ(host->state().changes.at(slow).size(), 1000u);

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

}  // namespace
}  // namespace tolvane
