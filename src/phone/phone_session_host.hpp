#pragma once
// The players' phones at the game master's table: pairing with the six-digit code on the host
// card, bearer tokens kept only as digests, the shared characters, and the two hooks through
// which the Settings program counts and resets the phone sessions with the display devices.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/scheduler.hpp"
#include "display/display_random.hpp"
#include "net/handler.hpp"
#include "phone/phone_state.hpp"

namespace tolvane {

class NameOrder;

class PhoneSessionHost : public SyncRoutes,
                         public AsyncRoutes,
                         public std::enable_shared_from_this<PhoneSessionHost> {
  public:
    // What the host needs of the display host; both are called with the phone lock held.
    struct DisplayHooks {
        std::function<int()> localResetCount;
        // The number of devices before the reset, or nothing when the reset failed.
        std::function<std::optional<int>()> resetLocalData;
    };

    struct Options {
        std::filesystem::path folder;  // the support folder that holds the state file
        WallClock now = &wallMillis;
        FraymarkDisplayRandom random = FraymarkDisplayRandom::system();
        DisplayHooks display;
        // The character and portrait application, which phones cannot reach themselves.
        // An empty transport is the program's one HTTP client.
        HttpTransport transport;
        std::string dravellOrigin = "http://127.0.0.1:3214";
        std::chrono::milliseconds tokenDeadline{4000};
        std::chrono::milliseconds relayDeadline{5000};
        std::chrono::milliseconds jobDeadline{25000};
        // Runs the write of check-ins that no change has carried to the file yet.
        Schedule schedule = tolvane::schedule;
        // Runs the writes of the session file, never on the server's queue; empty: a thread
        // of the program's that does nothing else.
        std::function<void(std::function<void()>)> writer;
    };

    using GenerationCompletion = std::function<void(int, Json)>;

    static constexpr std::string_view fileName = "mobile-session.json";
    static constexpr std::string_view service = "dunmarrow-fraymark-v1";
    static constexpr std::string_view appName = "Tolvane Fraymark";
    static constexpr int wrongCodesBeforeLockout = 5;
    static constexpr std::int64_t lockoutMs = 60000;
    static constexpr std::int64_t connectedWindowMs = 30000;
    static constexpr double staleAfterSeconds = 604800;
    static constexpr std::size_t playerNameLimit = 40;
    static constexpr std::size_t pairBodyLimit = 65536;
    // A state file larger than this is not read (the host starts afresh). The bounds below
    // keep what phones send far inside it.
    static constexpr std::size_t fileLimit = 256 * 1024 * 1024;
    // A phone shares at most this many characters, the table at most `charactersShared`.
    static constexpr std::size_t charactersPerPhone = 200;
    static constexpr std::size_t charactersShared = 2000;
    static constexpr std::int64_t hpLimit = 100000;
    static constexpr std::size_t characterNameLimit = 80;
    // Graphemes bound no bytes; no name of 80 real characters comes near this.
    static constexpr std::size_t characterNameBytes = 4096;
    // The longest character id that the table conditions can name; a longer one is never
    // shared.
    static constexpr std::size_t characterIdLimit = 100;
    // Check-ins that no change wrote reach the file at most this long after they were made.
    static constexpr std::int64_t checkInWriteIntervalMs = 60000;
    // The longest a sync waits for a change of the game master to reach the disk; it is then
    // answered 503 and the phone's next sync tries again.
    static constexpr std::int64_t syncWaitMs = 5000;
    static constexpr std::size_t processedOperationsKept = 5000;
    static constexpr std::size_t conditionsBodyLimit = 64000;
    static constexpr std::int64_t conditionsFreshMs = 90000;
    // The largest honest roll is about 150 KB; every character limit below counts graphemes,
    // which bound no bytes, so the body itself is bounded.
    static constexpr std::size_t rollBodyLimit = 1048576;
    // An action, an amount and an operation id.
    static constexpr std::size_t hpChangeBodyLimit = 4096;
    static constexpr std::size_t rollsQueued = 100;
    static constexpr std::size_t rollIdsKept = 500;
    static constexpr std::size_t animationBytesLimit = 90000;
    static constexpr std::string_view dravellService = "dunmarrow-dravell-v1";
    static constexpr std::string_view relayOrigin = "http://127.0.0.1:8766";
    static constexpr std::string_view generationStartPath = "/mobile/generation/start";
    static constexpr std::size_t startBodyLimit = 100000;
    static constexpr std::size_t tokenReplyLimit = 16000000;
    static constexpr std::size_t relayReplyLimit = 32000000;
    static constexpr double jobRetentionSeconds = 604800;
    static constexpr std::size_t jobsKeptBeforeAdding = 249;

    static std::shared_ptr<PhoneSessionHost> create(Options options);
    ~PhoneSessionHost() override;

    // Every request under "/mobile/" but those that `handles` claims; nothing for any other
    // path.
    std::optional<Answer> handle(const Request& request) override;

    // The portrait relay: exactly the four paths of `handlesGeneration`, from either listener.
    // The completion runs once, at once for a refusal, else later on an HTTP client thread or
    // the writer of the session file, and never with the host's lock held.
    static bool handlesGeneration(std::string_view path);
    void handleGeneration(const std::string& method, const std::string& path,
                          const Headers& headers, std::string_view body,
                          GenerationCompletion completion);
    // The portrait relay and the routes whose answer may wait for the session file: pairing,
    // unpairing and the hit-point change, which are answered once their change is on disk,
    // and sync, which waits while a change of the game master to the phone's characters is
    // not.
    bool handles(std::string_view path) const override;
    // Judged from the head on both listeners, for both kinds of route: a phone that is not
    // paired, or a page that may not drive a route, sends no body that is read, and each
    // route takes a body no larger than its largest valid request.
    std::optional<BodyLimit> bodyLimit(const Request& head) const override;
    void handle(const Request& request, Completion done) override;
    // Asks the sibling for a token for one request; nothing when it gives none.
    void dravellToken(std::function<void(std::optional<std::string>)> completion);
    // Sends one operation with a fresh token; a real answer or the matching fallback.
    void dravellGeneration(const std::string& operation, Json input,
                           GenerationCompletion completion);
    // The token in the sibling's answer: status 200, its service, 32 to 256 characters and
    // no control character (it goes into a header line).
    static std::optional<std::string> tokenFrom(const HttpReply& reply);
    // A real answer of the sibling: any status with a body that is JSON.
    static std::optional<std::pair<int, Json>> relayAnswer(const HttpReply& reply);

    // {"pairedPhones", "sharedCharacters", "displayDevices"}; any thread.
    std::map<std::string, int> localResetSummary();
    // Resets the display devices, then the phone sessions; the counts from before the reset,
    // or nothing when either part failed. Any thread.
    std::optional<std::map<std::string, int>> resetLocalData();

    // The form in which the game master's window and the phones see a shared character.
    static Json publicCharacter(const PhoneCharacter& character);
    // {"current", "max", "temp"}, as in the public form and the queued changes.
    static Json hpObject(const PhoneHP& hp);
    // The token of "authorization: Bearer <token>" (scheme in any case), as it was sent.
    static std::optional<std::string> bearerToken(const Headers& headers);
    // The hit points of a sent character; nothing when a bound is broken.
    static std::optional<PhoneHP> hp(const Json* value);
    // A sync body, checked as far as it goes without the state: a body that is not a JSON
    // object gives an empty one.
    struct SentCharacter {
        std::string id;
        std::string name;
        PhoneHP hp;
        std::int64_t revision = 0;
    };
    struct SyncBody {
        std::vector<std::string> acknowledged;
        std::vector<SentCharacter> characters;  // the valid entries, in order
    };
    static SyncBody readSync(std::string_view bytes);
    // The game master's report of the table's conditions as kept, by character id; nothing
    // when the body breaks any rule.
    static std::optional<std::map<std::string, Json>> cleanConditions(const Json& body);
    // Condition names and labels: controls become spaces, white space runs become one space,
    // no space at either end, then at most `limit` characters.
    static std::string cleanConditionText(std::string_view text, std::size_t limit);
    // A roll as the game master's window receives it, without "character" (the stored name);
    // nothing when the roll is refused by a check that needs no state.
    static std::optional<Json> rollEntry(const Json& body);

    // For tests: a copy of the persisted state.
    PhoneState state();

  private:
    explicit PhoneSessionHost(Options options);

    enum class Route {
        hostCard,
        info,
        rolls,
        pair,
        characters,
        roll,
        sync,
        conditions,
        unpair,
        hpChange,
        notFound,
    };
    static Route routeOf(const Request& request);

    struct HPChange {
        std::string action;
        std::int64_t amount = 0;
        std::string operationId;
    };
    // Nothing when "action", "amount" or "operationId" fails its check.
    static std::optional<HPChange> readHPChange(std::string_view bytes);
    // The loopback listener and exactly one of the window's two origins.
    static bool fromGMWindow(const Request& request);
    // Nothing when the body is too large, not an object or breaks a rule.
    static std::optional<std::map<std::string, Json>> readConditions(std::string_view bytes);
    // The answers to a conditions body and a portrait start that break their rules, their
    // size included.
    static Answer conditionsRefused();
    static Answer startRefused();

    struct Relay;
    // Runs on an HTTP client thread, the host perhaps gone; takes the lock for its checks.
    static void finishRelay(const Relay& relay, int status, Json value);
    // Answers the relayed request once: a recorded job only once it is in the file.
    void checkAnswer(const Relay& relay, int status, Json value);
    HttpTransport transport() const;

    // 503 while the file cannot be read; 503 for a forced change that could not be written;
    // 503 for a sync that waited its longest for a change of the game master to be written.
    static Answer unreadable();
    static Answer notSaved();
    static Answer stillSaving();
    // Answers a request under "/mobile/" (not the portrait relay) once, through `done`.
    void respond(const Request& request, const Completion& done);
    // Runs a route with mutex_ held, then posts the write of what it saved. Nothing from the
    // route: the request waits (its route keeps `done`). A route that saved a forced change
    // is answered once that change is in the file, or 503 when it could not be written.
    // `needsState` routes answer 503 while the file cannot be read.
    void run(const Completion& done, bool needsState,
             const std::function<std::optional<Answer>()>& route);
    // A sync waits while a change of the game master to the phone's characters is not in the
    // file, at most syncWaitMs in all (counted from its first wait, `wait`).
    struct SyncWait {
        bool over = false;  // guarded by mutex_
    };
    void syncRequest(std::optional<std::string> token, std::optional<std::string> digest,
                     std::shared_ptr<const SyncBody> body, Completion done,
                     std::shared_ptr<SyncWait> wait = nullptr);
    // The bound of a waiting sync has passed: answered 503 unless it has been taken to be
    // answered.
    void syncWaitOver(const std::shared_ptr<SyncWait>& wait);

    // The file is written outside mutex_ and off the server's queue: under mutex_, a change
    // copies the state into the one waiting snapshot (a newer snapshot replaces an older one
    // not yet taken, so a writer that finds several writes only the newest); the writer then
    // takes it, encodes it and writes it. Writers take writeMutex_ before mutex_ and write one
    // at a time, so an older snapshot never replaces a newer one on disk.
    struct Snapshot {
        std::uint64_t sequence = 0;
        std::shared_ptr<const PhoneState> state;
        bool forced = false;  // holds a change whose answer waits for the disk
    };
    // What waits for a snapshot: an answer, given `true` once the snapshot is in the file,
    // or `false` when it could not be written and its changes were undone.
    struct Held {
        std::uint64_t sequence = 0;
        std::function<void(bool)> answer;
    };
    // A sync held back, as syncRequest takes it again.
    struct WaitingSync {
        std::optional<std::string> token;
        std::optional<std::string> digest;
        std::shared_ptr<const SyncBody> body;
        Completion done;
        std::shared_ptr<SyncWait> wait;
    };
    // Hands the waiting snapshot to the writer; one that cannot be handed over counts as a
    // write that failed.
    void postWrite();
    // Writes the waiting snapshot (or, `attempt` false, fails it unwritten); with writeMutex_
    // held (the caller's), settles what waited for it and returns the answers and the waiting
    // syncs, to run once writeMutex_ is free. A write that throws counts as one that failed.
    std::vector<std::function<void()>> writeHeld(bool attempt = true);
    // Runs each, alone: one that throws keeps no other from running.
    static void runSettled(std::vector<std::function<void()>>& settled);
    void writeNext();
    void writeCheckIns();

    // All below: the caller holds mutex_.
    // Reads the file into the state; false, leaving the file as it is for the next request,
    // while it cannot be read for a passing reason (descriptors, I/O, permission, memory).
    bool loadLocked();
    // Back to what the file holds, after a forced write failed: the state it holds, or, when
    // it could not be read, the host reads it again at the next request.
    void rollBackLocked();
    // True when a write must be posted for the waiting snapshot.
    bool writeDueLocked();
    PhoneState freshState();
    std::map<std::string, int> countsLocked();
    // Snapshots the state for the writer. `durable` for what a person would miss after a
    // power cut (pairings, unpairing, hit-point changes, portrait jobs, the reset): the folder
    // is synced after the rename too, and the route's answer waits until then (waitFor_).
    // Every write syncs the temporary file's data before the rename. Returns the sequence.
    std::uint64_t save(bool durable);
    // The key of a character's epoch; an epoch matters only while a portrait start for it
    // may still answer.
    static std::string epochKey(const std::string& digest, const std::string& characterId);
    void startEndedLocked(const std::string& digest, const std::string& characterId);
    Answer hostCard(std::int64_t now);
    Answer pair(const Json& body, std::int64_t now);
    Answer characterList(std::int64_t now);
    Answer unpair(const std::optional<std::string>& digest);
    Answer sync(const std::optional<std::string>& token, const std::optional<std::string>& digest,
                const SyncBody& body, std::int64_t now);
    // The refusal of a sync that would pass charactersPerPhone or charactersShared.
    std::optional<Answer> beyondBounds(const std::string& digest, const SyncBody& body) const;
    Answer changeHP(std::string_view path, const std::optional<HPChange>& change);
    Answer conditions(bool fromWindow, std::optional<std::map<std::string, Json>> cleaned,
                      std::int64_t now);
    std::optional<Json> ownTableConditions(const std::string& digest, std::int64_t now) const;
    Answer roll(const std::optional<std::string>& digest, std::optional<Json> entry,
                std::int64_t now);
    Answer drainRolls();
    bool ownedLocked(const std::string& digest, const std::string& characterId) const;
    std::int64_t epochLocked(const std::string& digest, const std::string& characterId) const;
    // Returns the sequence of the snapshot that holds the job.
    std::uint64_t recordJobLocked(const std::string& jobId, const std::string& digest,
                                  const std::string& characterId);
    // Also arms the write of the check-ins, which the next snapshot takes along.
    void checkIn(const std::string& digest, std::int64_t now);
    bool connected(const std::string& digest, std::int64_t now) const;
    bool stale(const std::string& digest, std::int64_t now) const;

    const std::filesystem::path file_;
    const WallClock now_;
    const FraymarkDisplayRandom random_;
    const DisplayHooks display_;
    const HttpTransport transport_;
    const std::string dravellOrigin_;
    const std::chrono::milliseconds tokenDeadline_;
    const std::chrono::milliseconds relayDeadline_;
    const std::chrono::milliseconds jobDeadline_;
    const Schedule schedule_;
    const std::function<void(std::function<void()>)> writer_;

    // Lock order: writeMutex_, this, then the display host, then the sleep hold. Held for each
    // whole request but its write, never while parsing a body.
    mutable std::mutex mutex_;
    bool loaded_ = false;                            // guarded by mutex_
    bool readFailed_ = false;                        // guarded by mutex_; logged once
    PhoneState state_;                               // guarded by mutex_
    int failedPairAttempts_ = 0;                     // guarded by mutex_
    std::optional<std::int64_t> pairLockedUntil_;    // guarded by mutex_; milliseconds
    std::map<std::string, std::int64_t> lastSeen_;   // guarded by mutex_; digest -> milliseconds
    std::unique_ptr<NameOrder> nameOrder_;           // guarded by mutex_
    std::deque<Json> incomingRolls_;                 // guarded by mutex_; oldest first
    std::deque<std::string> recentRollIDs_;          // guarded by mutex_; oldest first
    std::map<std::string, Json> tableConditions_;    // guarded by mutex_; by character id
    std::optional<std::int64_t> tableConditionsAt_;  // guarded by mutex_; milliseconds
    // Portrait starts on their way, by epoch key; their epochs are kept until they answer.
    std::map<std::string, int> startsInFlight_;  // guarded by mutex_
    std::uint64_t snapshots_ = 0;                // guarded by mutex_
    std::optional<Snapshot> waiting_;            // guarded by mutex_
    bool writePosted_ = false;                   // guarded by mutex_; a write will take waiting_
    bool checkInsUnwritten_ = false;             // guarded by mutex_
    bool checkInWriteArmed_ = false;             // guarded by mutex_
    // What the file holds: the newest snapshot in it, and its state (what a failed forced
    // write goes back to; nothing while the file could not be read).
    std::uint64_t inFile_ = 0;                     // guarded by mutex_
    std::shared_ptr<const PhoneState> fileState_;  // guarded by mutex_
    bool writesFailing_ = false;                   // guarded by mutex_; logged once an episode
    std::uint64_t lastForced_ = 0;  // guarded by mutex_; the newest snapshot with a forced change
    std::uint64_t waitFor_ = 0;     // guarded by mutex_; set by a route whose answer must wait
    std::vector<Held> held_;        // guarded by mutex_
    // Phones with a change of the game master not yet in the file, by the snapshot that holds
    // it; their syncs wait in waitingSyncs_ until it is settled.
    std::map<std::string, std::uint64_t> unsettledPhones_;  // guarded by mutex_
    std::vector<WaitingSync> waitingSyncs_;                 // guarded by mutex_

    // Taken before mutex_, never while holding it; held while a write is on its way.
    std::mutex writeMutex_;
};

}  // namespace tolvane
