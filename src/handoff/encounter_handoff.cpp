/*
 * Serves the local encounter handoff routes. A posted encounter request is staged as a pending
 * command. The GM page then accepts it, which assigns tracker identifiers and initiative rolls or
 * copies them from an equal encounter already accepted. The page acknowledges it as applied and
 * finally records one result set for it. All commands live in commands_, and each change to one is
 * written through save before it is answered; a failed write undoes the in-memory change so the
 * list and the file agree. Pictures sent with a request are held only in portraitInbox_ until the
 * command is applied.
 */
#include "handoff/encounter_handoff.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/iso8601.hpp"
#include "core/json_writer.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "handoff/encounter_rules.hpp"
#include "handoff/handoff_caller.hpp"
#include "handoff/stat_snapshot_sanitizer.hpp"

namespace tolvane {

namespace {

constexpr std::string_view basePath = "/api/adventure/encounters";
constexpr std::string_view operationPrefix = "/api/adventure/encounters/";
// resultsPrefix lies under operationPrefix, so claims covers the GET results route too, and handle
// must test it before its POST dispatch.
constexpr std::string_view resultsPrefix = "/api/adventure/encounters/results/";

Answer error(int status, std::string_view text) {
    return {status, Json{{"error", text}}};
}

// This refusal is also handed out with the create body limit, so every refused creation reads the
// same.
Answer invalidEncounter() {
    return error(400, "The encounter request is invalid or too large.");
}
Answer invalidResults() {
    return error(400,
                 "Choose one supported result for every monster instance after Fraymark has saved "
                 "the encounter.");
}

// Used as random64_ whenever the options supply no random source.
std::uint64_t systemRandom64() {
    std::uint64_t value = 0;
    if (!crypto::randomBytes(&value, sizeof value)) {
        // Without a secure source no fair die can be rolled; the program cannot go on safely.
        log::line("[Tolvane] no secure random source is available.");
        std::abort();
    }
    return value;
}

// The name under the locale-independent full lower-case mapping.
std::string lowerCased(const std::string& name) {
    std::string out;
    // Only the grouped initiative key uses this, so two members whose names differ only in letter
    // case share a roll.
    icu::UnicodeString::fromUTF8(name).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// The duplicate test of acceptance: everything but the operation, the sender's flag and the
// pictures, with the combatants in any order.
bool sameEncounter(const EncounterRequest& a, const EncounterRequest& b) {
    // The cheap field checks come first. The members are then compared after sorting pointers to
    // them by instanceId, so lists [B, A] and [A, B] with equal members match. Members compare in
    // full, stat snapshots included.
    if (!(a.source == b.source) || !(a.group == b.group) || a.initiativeMode != b.initiativeMode ||
        a.combatants.size() != b.combatants.size())
        return false;
    auto sorted = [](const std::vector<EncounterMember>& members) {
        std::vector<const EncounterMember*> out;
        for (const auto& member : members) out.push_back(&member);
        std::stable_sort(out.begin(), out.end(), [](const auto* x, const auto* y) {
            return x->instanceId < y->instanceId;
        });
        return out;
    };
    const auto left = sorted(a.combatants), right = sorted(b.combatants);
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (!(*left[i] == *right[i])) return false;
    }
    return true;
}

// Borrowed rolls in the target's combatant order, matched by instanceId, values unchanged;
// a roll that names no combatant keeps its place after the others.
std::vector<EncounterInitiativeRoll> inMemberOrder(std::vector<EncounterInitiativeRoll> rolls,
                                                   const std::vector<EncounterMember>& members) {
    // emplace keeps the first index when two members share an instanceId. Example: members [x, y]
    // and rolls [y, z, x] rank 1, 2 and 0. z names no member, so it ranks members.size(), and the
    // rolls come out [x, y, z].
    std::map<std::string_view, std::size_t> position;
    for (std::size_t i = 0; i < members.size(); ++i) position.emplace(members[i].instanceId, i);
    auto rank = [&](const EncounterInitiativeRoll& roll) {
        auto found = position.find(roll.instanceId);
        return found == position.end() ? members.size() : found->second;
    };
    std::stable_sort(rolls.begin(), rolls.end(),
                     [&](const auto& x, const auto& y) { return rank(x) < rank(y); });
    return rolls;
}

}  // namespace

// The high 64 bits of random × 20 give a face from 0 to 19, and the low 64 bits decide rejection.
// Example: random 2^63 + 1 gives product 10·2^64 + 20; its low bits are 20, so the face is 11.
// Random 2^63 leaves low bits 0 and is drawn again. A redraw happens with chance 16 in 2^64.
std::int64_t EncounterHandoff::drawD20(const std::function<std::uint64_t()>& random64) {
    for (;;) {
        const unsigned __int128 product = static_cast<unsigned __int128>(random64()) * 20u;
        // 2^64 mod 20 is 16: the first 16 low values of each face would make it likelier.
        if (static_cast<std::uint64_t>(product) >= 16u)
            return static_cast<std::int64_t>(product >> 64) + 1;
    }
}

// When the options give no random source or tracker-id generator, the system ones are used.
// Options can pass their own for fixed dice and identifiers.
EncounterHandoff::EncounterHandoff(Options options)
    : now_(std::move(options.now)),
      writeFile_(std::move(options.writeFile)),
      log_(std::move(options.log)),
      random64_(options.random64 ? std::move(options.random64) : &systemRandom64),
      newTrackerId_(options.newTrackerId ? std::move(options.newTrackerId) : &uuid::randomLower) {
    // An empty folder option means the support folder.
    const auto folder = options.folder.empty() ? files::supportFolder() : options.folder;
    files::ensureFolder(folder);
    file_ = folder / fileName;
    files::removeStaleTemporaries(file_);
    auto read = files::readRegularFile(file_, maxFileBytes);
    if (!read.bytes) {
        // A missing file is a fresh start with no commands. Any other read error, like a file that
        // fails to decode below, marks persistence unavailable and leaves commands_ empty. handle
        // then answers 503 and bodyLimit takes no body until resetReceipts.
        persistenceUnavailable_ = read.error != files::ReadError::missing;
        return;
    }
    if (auto stored = decodeReceipts(*read.bytes)) {
        commands_ = std::move(*stored);
    } else {
        persistenceUnavailable_ = true;
    }
}

// Writes the whole list every time, through the writeFile_ hook when one is given. It returns
// false when encoding or writing fails, and each caller then undoes its in-memory change.
bool EncounterHandoff::save() {
    auto bytes = encodeReceipts(commands_);
    if (!bytes) return false;
    return writeFile_ ? writeFile_(file_, *bytes) : files::atomicWrite(file_, *bytes);
}

// The list, the held pictures and the unavailable flag are cleared before an empty list is
// written. The flag stays cleared even when that write fails.
bool EncounterHandoff::resetReceipts() {
    commands_.clear();
    portraitInbox_.clear();
    persistenceUnavailable_ = false;
    files::removeStaleTemporaries(file_);
    return save();
}

void EncounterHandoff::logLine(const std::string& text) const {
    if (log_) {
        log_(text);
    } else {
        log::line(text);
    }
}

bool EncounterHandoff::claims(std::string_view path) {
    return path == basePath || text::startsWith(path, operationPrefix);
}

// nullopt leaves the request to other handlers. A limit of 0 claims the request but takes no body,
// so handle can still answer from the head alone.
std::optional<BodyLimit> EncounterHandoff::bodyLimit(const Request& head) const {
    if (!claims(head.path)) return std::nullopt;
    // A refusal of the head takes no body; nor does a GET or an acceptance.
    if (!head.local || persistenceUnavailable_ || head.method != "POST" ||
        !handoff::jsonContent(head.headers))
        return 0;
    // Creation is allowed the larger size that still includes pictures; create later applies
    // maxBodyBytes to the body without them.
    if (head.path == basePath) {
        if (!handoff::fromOstrel(head.headers)) return 0;
        return BodyLimit{EncounterPortraits::maxBodyBytes, &invalidEncounter};
    }
    // Results are recorded for a stored command, by the page; anything else is refused before
    // the body counts.
    const auto parts =
        handoff::pathPieces(std::string_view(head.path).substr(operationPrefix.size()));
    // A results body is taken only for a command already stored here; accept and applied never
    // take a body.
    if (parts.size() != 2 || parts[1] != "results" || !handoff::fromPage(head.headers) ||
        !EncounterRules::position(commands_, parts[0]))
        return 0;
    return BodyLimit{maxResultBytes, &invalidResults};
}

std::optional<Answer> EncounterHandoff::handle(const Request& request) {
    const std::string_view path = request.path;
    if (!claims(path)) return std::nullopt;
    // Remote requests get 404 before anything else. Unreadable receipts block even the GET routes,
    // so no list is answered from the empty commands_ left by a failed load.
    if (!request.local) return error(404, "Encounter handoff is available only on this computer.");
    if (persistenceUnavailable_)
        return error(503,
                     "Fraymark encounter receipts could not be read. Preserve "
                     "ostrel-encounters.json and restore valid app data before retrying.");
    // A GET to any other path under the prefix falls through to the 403 below.
    if (request.method == "GET" && text::startsWith(path, resultsPrefix))
        return resultsOf(path.substr(resultsPrefix.size()));
    if (request.method == "GET" && path == basePath) return list();
    if (request.method != "POST" || !handoff::jsonContent(request.headers))
        return error(403, "Use the local Fraymark GM window.");
    if (path == basePath) return create(request);
    return operation(request);
}

Answer EncounterHandoff::list() const {
    Json entries = Json::array();
    // Only the newest listLimit commands are listed, oldest first: with N stored and N above the
    // limit, entries start at index N − listLimit.
    const std::size_t first = commands_.size() > listLimit ? commands_.size() - listLimit : 0;
    for (std::size_t i = first; i < commands_.size(); ++i)
        entries.push_back(answerForm(commands_[i]));
    return {200, Json{{"commands", std::move(entries)}}};
}

Answer EncounterHandoff::resultsOf(std::string_view occurrenceId) const {
    if (!uuid::valid(occurrenceId)) return error(400, "Choose a valid Ostrel occurrence.");
    Json entries = Json::array();
    // Every command with a result for this occurrence is included, in stored order and without
    // stat snapshots.
    for (const auto& command : commands_) {
        if (command.result && command.request.source.occurrenceId == occurrenceId)
            entries.push_back(answerForm(command, false));
    }
    return {200, Json{{"results", std::move(entries)}}};
}

std::optional<Answer> EncounterHandoff::create(const Request& request) {
    const Answer invalid = invalidEncounter();
    // The caller and the raw size are checked before any parsing; every later failure gives
    // the same answer, so the order changes nothing the caller sees.
    if (!handoff::fromOstrel(request.headers) ||
        request.body.size() > EncounterPortraits::maxBodyBytes)
        return invalid;
    // One parse serves the portrait split, the sanitizer and the request rules: the body each
    // of them would read again is the writing of this same value.
    auto body = json::parse(request.body);
    // take removes the pictures from the parsed body and reports through hadPortraits whether
    // there were any.
    if (!body || !body->is_object()) return invalid;
    bool hadPortraits = false;
    auto portraits = EncounterPortraits::take(*body, hadPortraits);
    // Without pictures the bytes stand as sent; with them, the limit is on the body written
    // again without them.
    const std::size_t size = hadPortraits
                                 ? JsonWriter::writtenSize(*body, true).value_or(maxBodyBytes + 1)
                                 : request.body.size();
    // A body whose size writtenSize cannot give counts as one byte over the limit and is refused.
    if (size > maxBodyBytes) return invalid;
    // Snapshots are sanitized before decoding, so both the stored request and the comparison with
    // it below see the sanitized form.
    StatSnapshotSanitizer::sanitizeCombatants(*body);
    auto decoded = EncounterRules::request(*body);
    if (!decoded) return invalid;
    const std::string& operationId = decoded->operationId;

    // A reused operationId is answered again only when its data is identical, autoAccept included;
    // the reply carries the stored status. Pictures sent again are kept unless the command is
    // already applied.
    if (auto at = EncounterRules::position(commands_, operationId)) {
        const auto& stored = commands_[*at];
        if (!(stored.request == *decoded))
            return error(409, "This operation ID was already used for different encounter data.");
        if (stored.status != "applied") portraitInbox_.keep(operationId, std::move(portraits));
        return Answer{200, Json{{"operationId", operationId}, {"status", stored.status}}};
    }
    // Both limits are checked against the list before this command is added, so a list already at
    // either limit refuses it.
    if (EncounterRules::countOfAdventure(commands_, decoded->source.adventureId) >= adventureLimit)
        return error(409,
                     "This Adventure has reached Fraymark\u2019s 200 retained encounter receipt "
                     "limit.");
    if (EncounterRules::countUnapplied(commands_) >= pendingLimit)
        return error(409,
                     "Fraymark has too many pending encounter requests. Review or dismiss "
                     "existing requests first.");

    const bool campaignPresent = decoded->source.campaignId.has_value();
    // The command is pushed first so that save writes it; a failed save pops it so the list
    // matches the file again.
    commands_.push_back(EncounterCommand{std::move(*decoded), "pending", {}, {}, {}});
    if (!save()) {
        commands_.pop_back();
        return error(503,
                     "Fraymark could not persist this request. Keep the Ostrel retry draft and "
                     "try again.");
    }
    // decoded was moved into the list, so the stored copy supplies the identifier. Pictures are
    // kept only after the save has succeeded.
    const std::string& stored = commands_.back().request.operationId;
    portraitInbox_.keep(stored, std::move(portraits));
    logLine("[Fraymark Ostrel] staged operation=" + stored +
            " campaignIdPresent=" + (campaignPresent ? "yes" : "no"));
    return Answer{202, Json{{"operationId", stored}, {"status", "pending"}}};
}

Answer EncounterHandoff::operation(const Request& request) {
    const Answer notFound = error(404, "Encounter request not found.");
    const auto parts =
        handoff::pathPieces(std::string_view(request.path).substr(operationPrefix.size()));
    // A malformed path and an unknown identifier get the same 404; an unknown action is told apart
    // only once the command exists.
    if (parts.size() != 2 || !uuid::valid(parts[0])) return notFound;
    const std::string operationId(parts[0]);
    const auto target = EncounterRules::position(commands_, operationId);
    if (!target) return notFound;
    if (parts[1] == "accept") return accept(request, *target, operationId);
    if (parts[1] == "applied") return applied(request, *target, operationId);
    if (parts[1] == "results") return results(request, *target, operationId);
    return error(404, "Unknown encounter operation.");
}

std::vector<EncounterInitiativeRoll> EncounterHandoff::roll(const EncounterRequest& request) const {
    // Any mode other than "grouped", an absent one included, gives each instanceId its own roll.
    const bool grouped = request.initiativeMode == "grouped";
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> table;  // key -> (d20, total)
    std::vector<EncounterInitiativeRoll> rolls;
    rolls.reserve(request.combatants.size());
    for (const auto& member : request.combatants) {
        // A missing modifier counts as 0, both in the key and in the total.
        const std::int64_t modifier = member.initiativeModifier.value_or(0);
        const std::string key =
            grouped ? lowerCased(member.name) + "|" + std::to_string(modifier) : member.instanceId;
        // Members with equal keys share the first draw. In grouped mode, Goblin +2 and goblin +2
        // get one d20 between them, while Goblin +1 gets another.
        auto found = table.find(key);
        if (found == table.end()) {
            const std::int64_t d20 = drawD20(random64_);
            // A modifier from a hand-edited file can be anything: the total saturates.
            found = table.emplace(key, std::make_pair(d20, saturatingAdd(d20, modifier))).first;
        }
        // Each roll keeps its member's own instanceId and modifier. In grouped mode the modifier
        // is part of the key, so members sharing a draw also share an equal total.
        rolls.push_back({member.instanceId, found->second.first, modifier, found->second.second});
    }
    return rolls;
}

Answer EncounterHandoff::accept(const Request& request, std::size_t target,
                                const std::string& operationId) {
    if (!handoff::fromPage(request.headers))
        return error(403, "Accept this request from the local Fraymark GM window.");
    auto& command = commands_[target];
    if (command.status != "applied") {
        // The old status, mapping and rolls are copied so that a failed save can restore all
        // three.
        const auto status = command.status;
        const auto mapping = command.mapping;
        const auto rolls = command.initiativeRolls;
        std::optional<std::size_t> duplicate;
        // The first other command already accepted or applied with the same encounter is used.
        // Resending an encounter under a new operationId thus reuses its tracker identifiers and
        // rolls instead of drawing new ones.
        for (std::size_t i = 0; i < commands_.size() && !duplicate; ++i) {
            const auto& other = commands_[i];
            if (i != target && (other.status == "accepted" || other.status == "applied") &&
                sameEncounter(other.request, command.request))
                duplicate = i;
        }
        if (duplicate) {
            const auto& canonical = commands_[*duplicate];
            // sameEncounter matched the members by instanceId, so the copied mapping covers this
            // command's instances. Only the order of the rolls is adapted to this command.
            command.mapping = canonical.mapping;
            command.initiativeRolls = canonical.initiativeRolls;
            if (command.initiativeRolls)
                command.initiativeRolls =
                    inMemberOrder(*command.initiativeRolls, command.request.combatants);
            logLine("[Fraymark Ostrel] recovered duplicate operation=" +
                    command.request.operationId + " canonical=" + canonical.request.operationId);
        } else if (command.status == "pending") {
            command.mapping.clear();
            for (const auto& member : command.request.combatants)
                command.mapping[member.instanceId] = newTrackerId_();
            command.initiativeRolls = roll(command.request);
        }
        command.status = "accepted";
        // The file is written only when something differs, so a repeated accept succeeds without
        // writing.
        const bool changed = command.status != status || command.mapping != mapping ||
                             command.initiativeRolls != rolls;
        if (changed && !save()) {
            command.status = status;
            command.mapping = mapping;
            command.initiativeRolls = rolls;
            return error(503,
                         "Fraymark could not persist the acceptance mapping. Retry after "
                         "restoring app storage.");
        }
    }
    // An applied command is answered as stored, without changes. Pictures are added to the reply
    // while the inbox still holds them.
    Json answer = answerForm(command);
    if (const auto* pictures = portraitInbox_.get(operationId))
        answer["portraits"] = toJson(*pictures);
    return {200, std::move(answer)};
}

Answer EncounterHandoff::applied(const Request& request, std::size_t target,
                                 const std::string& operationId) {
    if (!handoff::fromPage(request.headers))
        return error(403, "Acknowledge this request from the local Fraymark GM window.");
    auto& command = commands_[target];
    // Applying again is allowed: an applied command is saved again as applied and gets the same
    // answer.
    if (command.status == "pending")
        return error(409, "Accept and save the encounter before acknowledging it.");
    const std::string previous = command.status;
    command.status = "applied";
    if (!save()) {
        command.status = previous;
        return error(503, "Fraymark could not persist the receipt. Retry the same operation.");
    }
    // Pictures are dropped only after a successful save, so a failed acknowledgement leaves them
    // held for the retry.
    portraitInbox_.drop(operationId);
    logLine("[Fraymark Ostrel] applied operation=" + operationId);
    return Answer{200, Json{{"operationId", operationId}, {"status", "applied"}}};
}

Answer EncounterHandoff::results(const Request& request, std::size_t target,
                                 const std::string& operationId) {
    if (!handoff::fromPage(request.headers))
        return error(403, "Record encounter results from the local Fraymark GM window.");
    const Answer refused = invalidResults();
    auto& command = commands_[target];
    // A wrong status, an oversize body and invalid outcomes all get the one 400 answer.
    if (command.status != "applied" || request.body.size() > maxResultBytes) return refused;
    auto outcomes = EncounterRules::result(request.body, command.request);
    if (!outcomes) return refused;
    // A result is written only once. The same outcomes sent again return the stored receipt with
    // its first recordedAt; different outcomes are refused.
    if (command.result) {
        if (command.result->outcomes != *outcomes)
            return error(409,
                         "This encounter already has a saved result receipt. Ostrel can retry "
                         "the same result, but Fraymark cannot rewrite it.");
        return Answer{200, Json{{"operationId", operationId}, {"result", toJson(*command.result)}}};
    }
    // recordedAt is the current time floored to whole seconds, so 12:00:05.9 is stored as
    // 12:00:05.
    command.result =
        EncounterResult{std::move(*outcomes), iso8601::write(iso8601::floorSeconds(now_()))};
    if (!save()) {
        // On a failed save the result is removed again, so a retry is treated as the first
        // attempt.
        command.result.reset();
        return error(503,
                     "Fraymark could not save the result receipt. Retry the same results after "
                     "restoring app storage.");
    }
    return Answer{200, Json{{"operationId", operationId}, {"result", toJson(*command.result)}}};
}

}  // namespace tolvane
