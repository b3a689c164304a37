// Shared characters: phones send their whole list again and again, the game master changes hit
// points, and a revision on each character decides whose copy wins.
#include <algorithm>
#include <set>

#include "core/text.hpp"
#include "phone/phone_checks.hpp"
#include "phone/phone_session_host.hpp"

namespace tolvane {

namespace {

constexpr std::string_view hpPrefix = "/mobile/characters/";
constexpr std::string_view hpSuffix = "/hp";

Json invalidChange() {
    return Json{{"error", "This shared character or HP change is invalid."}};
}

// The hit points after the action; nothing when a sum leaves 64 bits (a hand-edited file).
// `refusal` is set for the actions that the game master's window gets a 400 for.
std::optional<PhoneHP> apply(const PhoneHP& hp, std::string_view action, std::int64_t amount,
                             const char*& refusal) {
    PhoneHP out = hp;
    if (action == "damage") {
        std::int64_t temp = 0;
        std::int64_t rest = 0;
        std::int64_t current = 0;
        if (__builtin_sub_overflow(hp.temp, amount, &temp) ||
            __builtin_sub_overflow(amount, hp.temp, &rest) ||
            __builtin_sub_overflow(hp.current, std::max<std::int64_t>(rest, 0), &current)) {
            return std::nullopt;
        }
        // Temporary hit points absorb first; neither value goes below zero.
        out.temp = std::max<std::int64_t>(temp, 0);
        out.current = std::max<std::int64_t>(current, 0);
    } else if (action == "heal") {
        std::int64_t current = 0;
        if (__builtin_add_overflow(hp.current, amount, &current)) return std::nullopt;
        out.current = std::min(current, hp.max);
    } else if (action == "current") {
        if (amount > hp.max) {
            refusal = "Current HP cannot exceed maximum HP.";
            return std::nullopt;
        }
        out.current = amount;
    } else if (action == "temp") {
        out.temp = amount;
    } else {
        refusal = "Unsupported HP change.";
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<PhoneHP> PhoneSessionHost::hp(const Json* value) {
    if (!value || !value->is_object()) return std::nullopt;
    auto current = json::integer(*value, "current");
    auto max = json::integer(*value, "max");
    if (!current || *current < 0 || *current > hpLimit) return std::nullopt;
    if (!max || *max < 1 || *max > hpLimit) return std::nullopt;
    std::int64_t temp = 0;
    if (auto sent = json::integer(*value, "temp")) {
        if (*sent < 0 || *sent > hpLimit) return std::nullopt;
        temp = *sent;
    }
    // A phone may send more current hit points than the maximum.
    return PhoneHP{*current, *max, temp};
}

PhoneSessionHost::SyncBody PhoneSessionHost::readSync(std::string_view bytes) {
    SyncBody out;
    auto body = json::parseObject(bytes);
    if (!body) return out;
    if (const Json* acknowledged = json::member(*body, "acknowledged");
        acknowledged && acknowledged->is_array()) {
        bool strings = std::all_of(acknowledged->begin(), acknowledged->end(),
                                   [](const Json& item) { return item.is_string(); });
        if (strings) {
            for (const auto& item : *acknowledged) out.acknowledged.push_back(item);
        }
    }
    const Json* characters = json::member(*body, "characters");
    if (!characters || !characters->is_array()) return out;
    // A list with anything but objects counts as empty, which stops sharing every character.
    if (!std::all_of(characters->begin(), characters->end(),
                     [](const Json& item) { return item.is_object(); })) {
        return out;
    }
    for (const auto& entry : *characters) {
        if (entry.empty()) continue;
        auto id = json::string(entry, "id");
        auto name = json::string(entry, "name");
        auto points = hp(json::member(entry, "hp"));
        auto revision = json::integer(entry, "revision");
        if (!id || !phone_checks::hexId(*id, 16, characterIdLimit)) continue;
        if (!name || name->empty() || text::graphemeCount(*name) > characterNameLimit) continue;
        if (!points || !revision || *revision < 1) continue;
        out.characters.push_back({std::move(*id), std::move(*name), *points, *revision});
    }
    return out;
}

Answer PhoneSessionHost::sync(const std::optional<std::string>& token,
                              const std::optional<std::string>& digest, const SyncBody& body,
                              std::int64_t now) {
    if (!digest || !state_.tokens.count(*digest)) {
        return {401, Json{{"error", "This Fraymark connection was removed."}}};
    }
    const std::string& d = *digest;
    checkIn(d, now);
    // Only a sync that changes more than the check-in is written: a phone syncs every few
    // seconds, mostly with nothing new.
    auto [queuedEntry, changed] = state_.changes.try_emplace(d);
    auto& queued = queuedEntry->second;
    if (!body.acknowledged.empty()) {
        const std::set<std::string_view> acknowledged(body.acknowledged.begin(),
                                                      body.acknowledged.end());
        changed = std::erase_if(queued,
                                [&](const PhoneChange& change) {
                                    return acknowledged.count(change.operationId) > 0;
                                }) > 0 ||
                  changed;
    }

    std::set<std::string> sent;
    Json refused = Json::array();
    for (const auto& entry : body.characters) {
        auto stored = state_.characters.find(entry.id);
        if (stored != state_.characters.end() && stored->second.owner != d &&
            state_.tokens.count(stored->second.owner)) {
            refused.push_back(entry.id);
            continue;
        }
        sent.insert(entry.id);
        // A stored copy of this phone with a higher revision holds a change of the game master
        // that the phone has not taken over yet.
        if (stored == state_.characters.end() || stored->second.owner != d ||
            entry.revision >= stored->second.revision) {
            PhoneCharacter character{entry.id, entry.name, entry.hp, entry.revision, d};
            auto& slot = state_.characters[entry.id];
            if (slot != character) {
                slot = std::move(character);
                changed = true;
            }
        }
    }

    // Characters the phone no longer sends stop being shared; the raised epoch tells portrait
    // starts still on their way that they are about another sharing. With none on its way,
    // no epoch is kept.
    if (!state_.generationEpochs) state_.generationEpochs.emplace();
    for (auto it = state_.characters.begin(); it != state_.characters.end();) {
        if (it->second.owner != d || sent.count(it->first)) {
            ++it;
            continue;
        }
        const std::string key = epochKey(d, it->first);
        if (startsInFlight_.count(key)) ++(*state_.generationEpochs)[key];
        it = state_.characters.erase(it);
        changed = true;
    }
    if (!state_.generationJobs) state_.generationJobs.emplace();
    changed =
        std::erase_if(*state_.generationJobs,
                      [&](const auto& entry) {
                          return entry.second.owner == d && !sent.count(entry.second.characterId);
                      }) > 0 ||
        changed;
    if (changed) save(false);

    // Built member by member rather than from brace lists, which copy every value once more:
    // each phone asks for this answer every few seconds.
    Json::array_t changes;
    changes.reserve(queued.size());
    for (const auto& change : queued) {
        Json::object_t item;
        item.emplace("operationId", change.operationId);
        item.emplace("characterId", change.characterId);
        item.emplace("hp", hpObject(change.hp));
        item.emplace("revision", change.revision);
        changes.emplace_back(std::move(item));
    }
    Json::array_t characters;
    for (const auto& [id, character] : state_.characters) {
        if (character.owner != d) continue;
        Json item = publicCharacter(character);
        // The phone knows itself by its token, never by the digest.
        item.get_ref<Json::object_t&>().emplace("owner", *token);
        characters.push_back(std::move(item));
    }
    Json::object_t answer;
    answer.emplace("changes", std::move(changes));
    answer.emplace("characters", std::move(characters));
    if (!refused.empty()) answer.emplace("refused", std::move(refused));
    if (auto conditions = ownTableConditions(d, now))
        answer.emplace("tableConditions", std::move(*conditions));
    return {200, Json(std::move(answer))};
}

std::optional<PhoneSessionHost::HPChange> PhoneSessionHost::readHPChange(std::string_view bytes) {
    auto body = json::parseObject(bytes);
    if (!body) return std::nullopt;
    auto action = json::string(*body, "action");
    auto amount = json::integer(*body, "amount");
    auto operationId = json::string(*body, "operationId");
    if (!action || !amount || !operationId || *amount < 0 || *amount > hpLimit) return std::nullopt;
    return HPChange{std::move(*action), *amount, std::move(*operationId)};
}

Answer PhoneSessionHost::changeHP(std::string_view path, const std::optional<HPChange>& change) {
    // The id as it stands in the path, never decoded; "/mobile/characters/hp" names "".
    std::string id;
    if (path.size() >= hpPrefix.size() + hpSuffix.size()) {
        id = path.substr(hpPrefix.size(), path.size() - hpPrefix.size() - hpSuffix.size());
    }
    auto stored = state_.characters.find(id);
    if (stored == state_.characters.end() || !change) return {404, invalidChange()};
    PhoneCharacter& character = stored->second;

    const auto& processed = state_.processedOperations;
    if (std::find(processed.begin(), processed.end(), change->operationId) != processed.end()) {
        return {200, Json{{"character", publicCharacter(character)}}};
    }

    const char* refusal = nullptr;
    auto changed = apply(character.hp, change->action, change->amount, refusal);
    if (refusal) return {400, Json{{"error", refusal}}};
    // No phone could send back a revision above 2^53 - 1, and nothing may overflow.
    if (!changed || character.revision >= json::maxSafeInteger) return {404, invalidChange()};

    character.hp = *changed;
    ++character.revision;
    state_.changes[character.owner].push_back(
        {change->operationId, character.id, character.hp, character.revision});
    state_.processedOperations.push_back(change->operationId);
    if (processed.size() > processedOperationsKept) {
        state_.processedOperations.erase(state_.processedOperations.begin(),
                                         state_.processedOperations.end() -
                                             static_cast<std::ptrdiff_t>(processedOperationsKept));
    }
    save(true);
    return {200, Json{{"character", publicCharacter(character)}}};
}

}  // namespace tolvane
