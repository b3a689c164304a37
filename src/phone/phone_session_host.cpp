#include "phone/phone_session_host.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/queues.hpp"
#include "core/text.hpp"
#include "net/request_origin.hpp"

namespace tolvane {

// Player-facing order of names: the user's locale, letter case ignored, accents not.
class NameOrder {
  public:
    NameOrder() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale locale = icu::Locale::getDefault();
        // The "C" locale arrives as en_US_POSIX, whose collation is plain code point order.
        if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
        collator_.reset(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status)) {
            collator_.reset();
            return;
        }
        collator_->setStrength(icu::Collator::SECONDARY);
    }

    bool less(std::string_view a, std::string_view b) const {
        if (!collator_) return a < b;
        UErrorCode status = U_ZERO_ERROR;
        auto order = collator_->compareUTF8(
            icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
            icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
        if (U_FAILURE(status)) return a < b;
        return order == UCOL_LESS;
    }

  private:
    std::unique_ptr<icu::Collator> collator_;
};

namespace {

constexpr std::string_view mobilePrefix = "/mobile/";

Json error(std::string_view message) {
    return Json{{"error", message}};
}

Answer notFound() {
    return {404, error("Not found.")};
}

double seconds(std::int64_t millis) {
    return static_cast<double>(millis) / 1000.0;
}

bool hpPath(std::string_view path) {
    return text::startsWith(path, "/mobile/characters/") && text::endsWith(path, "/hp");
}

// The session file's writes, one after another on a thread that does nothing else: a slow
// disk holds up neither the server's queue nor the timers. Never destroyed, like everything
// a thread that outlives main can reach.
void writeOnOwnThread(std::function<void()> work) {
    static SerialQueue& queue = *new SerialQueue("fraymark.mobile");
    queue.post(std::move(work));
}

}  // namespace

std::shared_ptr<PhoneSessionHost> PhoneSessionHost::create(Options options) {
    return std::shared_ptr<PhoneSessionHost>(new PhoneSessionHost(std::move(options)));
}

PhoneSessionHost::PhoneSessionHost(Options options)
    : file_(options.folder / fileName),
      now_(std::move(options.now)),
      random_(std::move(options.random)),
      display_(std::move(options.display)),
      transport_(std::move(options.transport)),
      dravellOrigin_(std::move(options.dravellOrigin)),
      tokenDeadline_(options.tokenDeadline),
      relayDeadline_(options.relayDeadline),
      jobDeadline_(options.jobDeadline),
      schedule_(std::move(options.schedule)),
      writer_(options.writer ? std::move(options.writer) : &writeOnOwnThread),
      nameOrder_(std::make_unique<NameOrder>()) {
    // A folder that cannot be made shows up as failed saves: forced changes are refused.
    files::ensureFolder(options.folder);
    {
        std::lock_guard lock(mutex_);
        // An interrupted write leaves a hidden copy of the session, tokens included.
        files::removeStaleTemporaries(file_);
        if (!loadLocked()) return;
    }
    // The plain-token conversion, at once: no plain token stays on disk longer than that.
    writeNext();
}

PhoneSessionHost::~PhoneSessionHost() = default;

Answer PhoneSessionHost::unreadable() {
    return {503, error("Fraymark could not read its saved phone connections. Try again in a "
                       "moment.")};
}

Answer PhoneSessionHost::notSaved() {
    return {503, error("Fraymark could not save this change: the computer's disk is full or "
                       "cannot be written.")};
}

Answer PhoneSessionHost::stillSaving() {
    return {503, error("Fraymark is still saving a change to this player's characters. Try "
                       "again in a moment.")};
}

PhoneState PhoneSessionHost::freshState() {
    PhoneState fresh;
    fresh.pairingCode = random_.code();
    return fresh;
}

bool PhoneSessionHost::loadLocked() {
    auto read = files::readRegularFile(file_, fileLimit);
    if (!read.bytes && read.error == files::ReadError::failed) {
        // Starting afresh would replace every pairing with the first change.
        if (!readFailed_) {
            log::line("[Fraymark phone] Could not read " + file_.string() +
                      "; the phone routes answer 503 until it can be read.");
        }
        readFailed_ = true;
        return false;
    }
    loaded_ = true;
    readFailed_ = false;
    std::optional<PhoneState> loaded;
    if (read.bytes) loaded = PhoneState::decode(*read.bytes);
    if (!loaded) {
        // Missing, or no session: not written yet, an undecodable file stays on disk until the
        // first save.
        state_ = freshState();
        fileState_ = std::make_shared<const PhoneState>(state_);
        return true;
    }
    state_ = std::move(*loaded);
    auto conversion = state_.convertPlainTokens();
    if (conversion.collisions > 0) {
        log::line("[Fraymark phone] " + std::to_string(conversion.collisions) +
                  " plain tokens in the session file named entries that were already stored "
                  "under their digests; the stored entries were kept.");
    }
    // No portrait start of an earlier run can still answer, so none of its epochs matters;
    // the next write leaves them out.
    if (state_.generationEpochs) state_.generationEpochs->clear();
    fileState_ = std::make_shared<const PhoneState>(state_);
    if (conversion.replaced > 0) save(false);
    return true;
}

std::uint64_t PhoneSessionHost::save(bool durable) {
    // A snapshot that replaces a forced one not yet written holds its changes, and so their
    // force.
    const bool forced = durable || (waiting_ && waiting_->forced);
    waiting_ = Snapshot{++snapshots_, std::make_shared<const PhoneState>(state_), forced};
    checkInsUnwritten_ = false;
    if (durable) lastForced_ = waitFor_ = snapshots_;
    return snapshots_;
}

bool PhoneSessionHost::writeDueLocked() {
    if (!waiting_ || writePosted_) return false;
    writePosted_ = true;
    return true;
}

void PhoneSessionHost::postWrite() {
    try {
        writer_([self = shared_from_this()] { self->writeNext(); });
        return;
    } catch (...) {
        log::failed("[Fraymark phone] handing the session file to its writer");
    }
    // Nothing will take the waiting snapshot: it fails here, as a write that failed, and
    // the next change posts a write of its own.
    std::vector<std::function<void()>> settled;
    {
        std::lock_guard writing(writeMutex_);
        settled = writeHeld(false);
    }
    runSettled(settled);
}

void PhoneSessionHost::runSettled(std::vector<std::function<void()>>& settled) {
    for (auto& next : settled) {
        try {
            next();
        } catch (...) {
            log::failed("[Fraymark phone] answering a request that waited for the session file");
        }
    }
}

void PhoneSessionHost::writeNext() {
    std::vector<std::function<void()>> settled;
    {
        std::lock_guard writing(writeMutex_);
        settled = writeHeld();
    }
    runSettled(settled);
}

std::vector<std::function<void()>> PhoneSessionHost::writeHeld(bool attempt) {
    std::optional<Snapshot> snapshot;
    {
        std::lock_guard lock(mutex_);
        writePosted_ = false;
        snapshot.swap(waiting_);
    }
    // Nothing waiting: a writer before this one took a snapshot at least as new.
    if (!snapshot) return {};
    bool inPlace = false;
    std::exception_ptr thrown;
    if (attempt) {
        try {
            using files::ForceToDisk;
            inPlace = files::atomicWrite(
                file_, snapshot->state->encode(),
                snapshot->forced ? ForceToDisk::fileAndFolder : ForceToDisk::fileOnly);
        } catch (...) {
            thrown = std::current_exception();
        }
    }

    std::lock_guard lock(mutex_);
    bool undone = false;
    if (inPlace) {
        inFile_ = snapshot->sequence;
        fileState_ = std::move(snapshot->state);
        if (writesFailing_) log::line("[Fraymark phone] Wrote " + file_.string() + " again.");
        writesFailing_ = false;
    } else {
        // Once an episode: under load a full disk fails many writes a second.
        if (!writesFailing_) {
            if (thrown) {
                try {
                    std::rethrow_exception(thrown);
                } catch (...) {
                    log::failed("[Fraymark phone] writing the session file");
                }
            }
            log::line("[Fraymark phone] Could not write " + file_.string() +
                      "; until it can be written, changes that wait for the disk are refused "
                      "and undone, and the phones' own changes are kept in memory and written "
                      "with the next change.");
        }
        writesFailing_ = true;
        // The phones send their own changes again with every sync; a forced change was
        // answered only once written.
        if (snapshot->forced) {
            rollBackLocked();
            undone = true;
        }
    }
    std::vector<std::function<void()>> settled;
    std::erase_if(held_, [&](Held& held) {
        const bool saved = held.sequence <= inFile_;
        if (!saved && !undone) return false;
        settled.push_back([answer = std::move(held.answer), saved] { answer(saved); });
        return true;
    });
    std::erase_if(unsettledPhones_,
                  [&](const auto& phone) { return undone || phone.second <= inFile_; });
    // Each sync looks again, and waits again while its phone's change is still on its way.
    for (auto& sync : waitingSyncs_) {
        settled.push_back([self = shared_from_this(), sync = std::move(sync)] {
            self->syncRequest(sync.token, sync.digest, sync.body, sync.done, sync.wait);
        });
    }
    waitingSyncs_.clear();
    return settled;
}

void PhoneSessionHost::rollBackLocked() {
    // Every snapshot not yet written holds what was undone.
    waiting_.reset();
    checkInsUnwritten_ = false;
    lastForced_ = inFile_;
    if (!fileState_) {
        // The file could not be read: nothing of it is known, so it is read again.
        state_ = PhoneState();
        loaded_ = false;
        return;
    }
    PhoneState back = *fileState_;
    // An epoch matters only while a portrait start may answer, and must not go back.
    back.generationEpochs = std::move(state_.generationEpochs);
    state_ = std::move(back);
    std::erase_if(lastSeen_, [&](const auto& seen) { return !state_.tokens.count(seen.first); });
}

void PhoneSessionHost::writeCheckIns() {
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        checkInWriteArmed_ = false;
        if (!checkInsUnwritten_) return;
        save(false);
        due = writeDueLocked();
    }
    if (due) postWrite();
}

void PhoneSessionHost::run(const Completion& done, bool needsState,
                           const std::function<std::optional<Answer>()>& route) {
    std::optional<Answer> answer;
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        if (needsState && !loaded_ && !loadLocked()) {
            answer = unreadable();
        } else {
            waitFor_ = 0;
            answer = route();
            if (answer && waitFor_ > inFile_) {
                held_.push_back({waitFor_, [done, given = std::move(*answer)](bool saved) {
                                     done(saved ? given : notSaved());
                                 }});
                answer.reset();
            }
        }
        due = writeDueLocked();
    }
    if (due) postWrite();
    if (answer) done(std::move(*answer));
}

std::optional<std::string> PhoneSessionHost::bearerToken(const Headers& headers) {
    auto it = headers.find("authorization");
    if (it == headers.end()) return std::nullopt;
    const std::string& value = it->second;
    if (value.size() < 7 || text::asciiLower(std::string_view(value).substr(0, 7)) != "bearer ")
        return std::nullopt;
    return value.substr(7);
}

Json PhoneSessionHost::publicCharacter(const PhoneCharacter& character) {
    // Built member by member: every sync answers with these, and a brace list copies each
    // value once more.
    Json::object_t object;
    object.emplace("id", character.id);
    object.emplace("name", character.name);
    object.emplace("hp", hpObject(character.hp));
    object.emplace("revision", character.revision);
    return Json(std::move(object));
}

Json PhoneSessionHost::hpObject(const PhoneHP& hp) {
    Json::object_t object;
    object.emplace("current", hp.current);
    object.emplace("max", hp.max);
    object.emplace("temp", hp.temp);
    return Json(std::move(object));
}

PhoneSessionHost::Route PhoneSessionHost::routeOf(const Request& request) {
    const auto& method = request.method;
    const auto& path = request.path;
    const bool get = method == "GET";
    const bool post = method == "POST";
    const bool local = request.local;
    if (path == "/mobile/host" && local) return Route::hostCard;
    if (get && path == "/mobile/info") return Route::info;
    // The window's drain and hit-point changes, and pairing on this computer: a page of
    // another origin must not drive them (its wrong codes would lock the phones out).
    const bool otherPage = local && RequestOrigin::fromOtherPage(request.headers);
    if (get && path == "/mobile/rolls" && local && !otherPage) return Route::rolls;
    if (post && path == "/mobile/pair" && !otherPage) return Route::pair;
    if (get && path == "/mobile/characters" && local) return Route::characters;
    if (post && path == "/mobile/roll") return Route::roll;
    if (post && path == "/mobile/sync") return Route::sync;
    if (post && path == "/mobile/conditions") return Route::conditions;
    if (post && path == "/mobile/unpair") return Route::unpair;
    if (post && local && hpPath(path) && !otherPage) return Route::hpChange;
    return Route::notFound;
}

std::optional<BodyLimit> PhoneSessionHost::bodyLimit(const Request& head) const {
    if (!text::startsWith(head.path, mobilePrefix)) return std::nullopt;
    // Whatever a phone that is not paired sends, the answer is the same refusal.
    auto paired = [&] {
        const auto token = bearerToken(head.headers);
        if (!token) return false;
        const std::string digest = crypto::sha256Hex(*token);
        std::lock_guard lock(mutex_);
        // While the file cannot be read, the route answers 503 or, read by then, judges the
        // whole request.
        return !loaded_ || state_.tokens.count(digest) > 0;
    };
    if (handlesGeneration(head.path)) {
        if (!paired()) return 0;
        // Only the start names its size; the other relays keep the same bound.
        if (head.method == "POST" && head.path == generationStartPath)
            return BodyLimit{startBodyLimit, &startRefused};
        return startBodyLimit;
    }
    switch (routeOf(head)) {
        case Route::pair:
            return pairBodyLimit;
        case Route::roll:
            return paired() ? rollBodyLimit : 0;
        case Route::sync:
            // A sync carries every character of the phone: only the framing bounds it.
            return paired() ? anyBody : 0;
        case Route::conditions:
            if (!fromGMWindow(head)) return 0;
            return BodyLimit{conditionsBodyLimit, &conditionsRefused};
        case Route::hpChange:
            return hpChangeBodyLimit;
        default:
            return 0;
    }
}

bool PhoneSessionHost::handles(std::string_view path) const {
    return handlesGeneration(path) || path == "/mobile/pair" || path == "/mobile/unpair" ||
           path == "/mobile/sync" || hpPath(path);
}

std::optional<Answer> PhoneSessionHost::handle(const Request& request) {
    if (!text::startsWith(request.path, mobilePrefix) || handles(request.path)) return std::nullopt;
    // None of these routes waits: the answer is given before respond returns.
    std::optional<Answer> answer;
    respond(request, [&answer](Answer given) { answer = std::move(given); });
    return answer;
}

void PhoneSessionHost::respond(const Request& request, const Completion& done) {
    const Route route = routeOf(request);

    // Everything that depends on the request alone is worked out before the lock is taken, so
    // that a large body never holds up the other phones.
    std::optional<std::string> token;
    std::optional<std::string> digest;
    if (route == Route::roll || route == Route::sync || route == Route::unpair) {
        token = bearerToken(request.headers);
        if (token) digest = crypto::sha256Hex(*token);
    }
    switch (route) {
        case Route::hostCard:
            return run(done, true, [&] { return hostCard(now_()); });
        case Route::info:
            return done(Answer{200, Json{{"service", service}, {"name", appName}}});
        case Route::rolls:
            return run(done, false, [&] { return drainRolls(); });
        case Route::pair: {
            Json body = json::parseObject(request.body).value_or(Json::object());
            return run(done, true, [&] { return pair(body, now_()); });
        }
        case Route::characters:
            return run(done, true, [&] { return characterList(now_()); });
        case Route::roll: {
            std::optional<Json> entry;
            // Refused unread, like any other refusal: nothing recorded, no check-in.
            if (request.body.size() <= rollBodyLimit) {
                if (auto body = json::parseObject(request.body)) entry = rollEntry(*body);
            }
            return run(done, true, [&] { return roll(digest, std::move(entry), now_()); });
        }
        case Route::sync:
            return syncRequest(std::move(token), std::move(digest),
                               std::make_shared<const SyncBody>(readSync(request.body)), done);
        case Route::conditions: {
            const bool fromWindow = fromGMWindow(request);
            std::optional<std::map<std::string, Json>> cleaned;
            if (fromWindow) cleaned = readConditions(request.body);
            return run(done, true,
                       [&] { return conditions(fromWindow, std::move(cleaned), now_()); });
        }
        case Route::unpair:
            return run(done, true, [&] { return unpair(digest); });
        case Route::hpChange: {
            auto change = readHPChange(request.body);
            return run(done, true, [&] { return changeHP(request.path, change); });
        }
        case Route::notFound:
            break;
    }
    done(notFound());
}

void PhoneSessionHost::syncRequest(std::optional<std::string> token,
                                   std::optional<std::string> digest,
                                   std::shared_ptr<const SyncBody> body, Completion done,
                                   std::shared_ptr<SyncWait> wait) {
    run(done, true, [&]() -> std::optional<Answer> {
        // No phone sees a change of the game master that is not on disk yet, and might be
        // undone.
        if (!digest || !unsettledPhones_.count(*digest)) return sync(token, digest, *body, now_());
        if (wait && wait->over) return stillSaving();
        if (!wait) {
            // A stalled disk must not hold the phone's connection, and with it a place on the
            // LAN, for as long as it stalls.
            wait = std::make_shared<SyncWait>();
            schedule_(syncWaitMs, [weak = weak_from_this(), wait] {
                if (auto host = weak.lock()) host->syncWaitOver(wait);
            });
        }
        waitingSyncs_.push_back({token, digest, body, done, wait});
        return std::nullopt;
    });
}

void PhoneSessionHost::syncWaitOver(const std::shared_ptr<SyncWait>& wait) {
    Completion done;
    {
        std::lock_guard lock(mutex_);
        // A sync taken out to look again sees the mark and is answered then.
        wait->over = true;
        auto it = std::find_if(waitingSyncs_.begin(), waitingSyncs_.end(),
                               [&](const WaitingSync& waiting) { return waiting.wait == wait; });
        if (it == waitingSyncs_.end()) return;
        done = std::move(it->done);
        waitingSyncs_.erase(it);
    }
    done(stillSaving());
}

Answer PhoneSessionHost::hostCard(std::int64_t now) {
    int connectedCount = 0;
    int staleCount = 0;
    for (const auto& [digest, name] : state_.tokens) {
        if (connected(digest, now)) {
            ++connectedCount;
        } else if (stale(digest, now)) {
            ++staleCount;
        }
    }
    return {200, Json{{"service", service},
                      {"pairingCode", state_.pairingCode},
                      {"players", state_.tokens.size()},
                      {"connected", connectedCount},
                      {"stale", staleCount},
                      {"characters", state_.characters.size()}}};
}

Answer PhoneSessionHost::pair(const Json& body, std::int64_t now) {
    if (pairLockedUntil_ && *pairLockedUntil_ > now) {
        return {403, error("Too many incorrect codes. Wait a minute and try again.")};
    }
    const Json* code = json::member(body, "code");
    if (!code || !code->is_string() ||
        !crypto::constantTimeEquals(code->get_ref<const std::string&>(), state_.pairingCode)) {
        // One count for the whole host, with no time window.
        if (++failedPairAttempts_ >= wrongCodesBeforeLockout) {
            failedPairAttempts_ = 0;
            pairLockedUntil_ = now + lockoutMs;
        }
        return {403, error("That pairing code has expired or is incorrect.")};
    }
    failedPairAttempts_ = 0;
    pairLockedUntil_.reset();

    const std::string token = random_.deviceId();
    std::string name = "Player";
    if (auto sent = json::string(body, "name")) name = text::graphemePrefix(*sent, playerNameLimit);
    const std::string digest = crypto::sha256Hex(token);
    state_.tokens[digest] = std::move(name);
    state_.changes[digest].clear();
    // Each code admits one phone.
    state_.pairingCode = random_.code();
    if (!state_.pairedAt) state_.pairedAt.emplace();
    (*state_.pairedAt)[digest] = seconds(now);
    checkIn(digest, now);
    // The token is given once the pairing is on disk: a pairing a restart forgets would leave
    // the phone with a token that no longer opens anything.
    save(true);
    return {200, Json{{"token", token}, {"name", appName}}};
}

Answer PhoneSessionHost::characterList(std::int64_t now) {
    std::vector<const PhoneCharacter*> list;
    list.reserve(state_.characters.size());
    for (const auto& [id, character] : state_.characters) list.push_back(&character);
    std::stable_sort(list.begin(), list.end(),
                     [&](const PhoneCharacter* a, const PhoneCharacter* b) {
                         return nameOrder_->less(a->name, b->name);
                     });
    Json characters = Json::array();
    for (const PhoneCharacter* character : list) {
        Json item = publicCharacter(*character);
        item["connected"] = connected(character->owner, now);
        characters.push_back(std::move(item));
    }
    return {200, Json{{"characters", std::move(characters)}}};
}

Answer PhoneSessionHost::unpair(const std::optional<std::string>& digest) {
    if (!digest || !state_.tokens.count(*digest)) {
        return {401, error("This Fraymark connection was already removed.")};
    }
    const std::string& d = *digest;
    state_.tokens.erase(d);
    lastSeen_.erase(d);
    if (state_.checkIns) state_.checkIns->erase(d);
    if (state_.pairedAt) state_.pairedAt->erase(d);
    // Conditions stay only for characters still shared by other phones.
    std::erase_if(tableConditions_, [&](const auto& entry) {
        auto character = state_.characters.find(entry.first);
        return character == state_.characters.end() || character->second.owner == d;
    });
    std::erase_if(state_.characters, [&](const auto& entry) { return entry.second.owner == d; });
    state_.changes.erase(d);
    if (!state_.generationJobs) state_.generationJobs.emplace();
    std::erase_if(*state_.generationJobs,
                  [&](const auto& entry) { return entry.second.owner == d; });
    if (!state_.generationEpochs) state_.generationEpochs.emplace();
    const std::string prefix = d + ":";
    std::erase_if(*state_.generationEpochs,
                  [&](const auto& entry) { return text::startsWith(entry.first, prefix); });
    save(true);
    return {200, Json{{"unpaired", true}}};
}

void PhoneSessionHost::checkIn(const std::string& digest, std::int64_t now) {
    lastSeen_[digest] = now;
    if (!state_.checkIns) state_.checkIns.emplace();
    (*state_.checkIns)[digest] = seconds(now);
    // A check-in alone is not worth a write: the next snapshot takes it along, and at the
    // latest the timer writes it.
    checkInsUnwritten_ = true;
    if (checkInWriteArmed_) return;
    checkInWriteArmed_ = true;
    schedule_(checkInWriteIntervalMs, [weak = weak_from_this()] {
        if (auto host = weak.lock()) host->writeCheckIns();
    });
}

bool PhoneSessionHost::connected(const std::string& digest, std::int64_t now) const {
    auto it = lastSeen_.find(digest);
    // Both times come from the host's own clock; a time ahead of it counts as connected.
    return it != lastSeen_.end() && now - it->second <= connectedWindowMs;
}

bool PhoneSessionHost::stale(const std::string& digest, std::int64_t now) const {
    if (!state_.checkIns) return true;
    auto own = state_.checkIns->find(digest);
    if (own == state_.checkIns->end()) return true;
    const double lastCheckIn = own->second;
    if (seconds(now) - lastCheckIn > staleAfterSeconds) return true;
    if (!state_.pairedAt) return false;
    // Another phone that paired after this one was last heard of has likely replaced it.
    for (const auto& [other, pairedAt] : *state_.pairedAt) {
        if (other != digest && pairedAt > lastCheckIn && state_.tokens.count(other)) return true;
    }
    return false;
}

std::map<std::string, int> PhoneSessionHost::countsLocked() {
    return {{"pairedPhones", static_cast<int>(state_.tokens.size())},
            {"sharedCharacters", static_cast<int>(state_.characters.size())},
            {"displayDevices", display_.localResetCount ? display_.localResetCount() : 0}};
}

std::map<std::string, int> PhoneSessionHost::localResetSummary() {
    bool due = false;
    std::map<std::string, int> counts;
    {
        std::lock_guard lock(mutex_);
        // Sessions that cannot be read count as none; the reset writes over them.
        if (!loaded_) loadLocked();
        counts = countsLocked();
        due = writeDueLocked();
    }
    if (due) postWrite();
    return counts;
}

std::optional<std::map<std::string, int>> PhoneSessionHost::resetLocalData() {
    std::optional<std::map<std::string, int>> counts;
    std::vector<std::function<void()>> settled;
    {
        // Held throughout: no write of the old sessions is on its way while their leftovers
        // go, and the reset's own write is the next.
        std::lock_guard writing(writeMutex_);
        std::uint64_t saved = 0;
        {
            std::lock_guard lock(mutex_);
            // Sessions that cannot be read count as none, as in the summary, and the fresh
            // state is written over them: the reset is how the game master clears them.
            if (!loaded_) loadLocked();
            counts = countsLocked();
            if (display_.resetLocalData && !display_.resetLocalData()) return std::nullopt;
            files::removeStaleTemporaries(file_);
            loaded_ = true;
            readFailed_ = false;
            state_ = freshState();
            // Rolls and their ids go too, although they are never written: nothing of the old
            // sessions may reach the window after a reset. The pairing lock-out and the
            // connection times stay.
            incomingRolls_.clear();
            recentRollIDs_.clear();
            tableConditions_.clear();
            tableConditionsAt_.reset();
            saved = save(true);
        }
        settled = writeHeld();
        std::lock_guard lock(mutex_);
        // Not written: the old sessions are back, as a restart would find them.
        if (inFile_ < saved) counts.reset();
    }
    runSettled(settled);
    return counts;
}

PhoneState PhoneSessionHost::state() {
    std::lock_guard lock(mutex_);
    return state_;
}

}  // namespace tolvane
