// Shared characters: phones send their whole list again and again, the game master changes hit
// points, and a revision on each character decides whose copy wins.
#include <algorithm>
#include <set>

#include "core/json_sax.hpp"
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

// Hit points from the integers read for "current", "max" and "temp" (nothing where a member
// is missing or not an integer); temporary hit points that are not an integer count as none.
std::optional<PhoneHP> checkedHp(std::optional<std::int64_t> current,
                                 std::optional<std::int64_t> max,
                                 std::optional<std::int64_t> temp) {
    constexpr std::int64_t limit = PhoneSessionHost::hpLimit;
    if (!current || *current < 0 || *current > limit) return std::nullopt;
    if (!max || *max < 1 || *max > limit) return std::nullopt;
    if (temp && (*temp < 0 || *temp > limit)) return std::nullopt;
    // A phone may send more current hit points than the maximum.
    return PhoneHP{*current, *max, temp.value_or(0)};
}

// Reads a sync body from the parser's events into the SyncBody, without a document tree: each
// phone sends its whole list every few seconds, and building and freeing the tree cost the
// server thread more than the rest of the sync. It keeps what reading the tree kept, where a
// key given twice in one object counts with its last value only: every key starts its value
// afresh, and an entry or its hit points are judged when their object closes.
class SyncReader {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    PhoneSessionHost::SyncBody take() {
        PhoneSessionHost::SyncBody out;
        if (!object_) return out;
        if (acknowledgedValid_) out.acknowledged = std::move(acknowledged_);
        if (charactersValid_) out.characters = std::move(characters_);
        return out;
    }

    bool null() { return value(Kind::other); }
    bool boolean(bool) { return value(Kind::other); }
    bool number_integer(number_integer_t n) { return number(json::integer(Json(n))); }
    bool number_unsigned(number_unsigned_t n) { return number(json::integer(Json(n))); }
    bool number_float(number_float_t n, const string_t&) { return number(json::integer(Json(n))); }
    bool string(string_t& text) { return value(Kind::string, &text); }
    bool binary(binary_t&) { return value(Kind::other); }
    bool start_object(std::size_t) {
        value(Kind::object);
        ++depth_;
        return true;
    }
    bool start_array(std::size_t) {
        value(Kind::array);
        ++depth_;
        return true;
    }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    bool key(string_t& key) {
        if (depth_ == 1) {
            top_ = key == "acknowledged" ? Top::acknowledged
                   : key == "characters" ? Top::characters
                                         : Top::other;
        } else if (depth_ == 3 && inEntry_) {
            field_ = key == "id"         ? Field::id
                     : key == "name"     ? Field::name
                     : key == "hp"       ? Field::hp
                     : key == "revision" ? Field::revision
                                         : Field::other;
        } else if (depth_ == 4 && inHp_) {
            hpField_ = key == "current" ? HpField::current
                       : key == "max"   ? HpField::max
                       : key == "temp"  ? HpField::temp
                                        : HpField::other;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    enum class Kind { object, array, string, number, other };
    enum class Top { other, acknowledged, characters };
    enum class Field { other, id, name, hp, revision };
    enum class HpField { other, current, max, temp };

    bool number(std::optional<std::int64_t> integer) {
        return value(Kind::number, nullptr, integer);
    }

    // A value at the current depth: a scalar, or a container about to open.
    bool value(Kind kind, string_t* text = nullptr,
               std::optional<std::int64_t> integer = std::nullopt) {
        const bool isString = kind == Kind::string;
        if (depth_ == 0) {
            object_ = kind == Kind::object;
        } else if (depth_ == 1 && top_ == Top::acknowledged) {
            acknowledged_.clear();
            inAcknowledged_ = acknowledgedValid_ = kind == Kind::array;
        } else if (depth_ == 1 && top_ == Top::characters) {
            // A list with anything but objects counts as empty, which stops sharing every
            // character.
            characters_.clear();
            inCharacters_ = charactersValid_ = kind == Kind::array;
        } else if (depth_ == 2 && inAcknowledged_) {
            if (!isString) acknowledgedValid_ = false;
            if (acknowledgedValid_) acknowledged_.push_back(std::move(*text));
        } else if (depth_ == 2 && inCharacters_) {
            if (kind != Kind::object) charactersValid_ = false;
            inEntry_ = kind == Kind::object;
            entry_ = {};
        } else if (depth_ == 3 && inEntry_) {
            switch (field_) {
                case Field::id:
                    entry_.id = isString ? std::optional(std::move(*text)) : std::nullopt;
                    break;
                case Field::name:
                    entry_.name = isString ? std::optional(std::move(*text)) : std::nullopt;
                    break;
                case Field::revision:
                    entry_.revision = integer;
                    break;
                case Field::hp:
                    entry_.hp = std::nullopt;
                    inHp_ = kind == Kind::object;
                    hpRead_ = {};
                    break;
                case Field::other:
                    break;
            }
        } else if (depth_ == 4 && inHp_) {
            switch (hpField_) {
                case HpField::current:
                    hpRead_.current = integer;
                    break;
                case HpField::max:
                    hpRead_.max = integer;
                    break;
                case HpField::temp:
                    hpRead_.temp = integer;
                    break;
                case HpField::other:
                    break;
            }
        }
        return true;
    }

    // A container closes; depth_ is then the depth it was a value at.
    bool end() {
        --depth_;
        if (depth_ == 1) {
            inAcknowledged_ = inCharacters_ = false;
        } else if (depth_ == 2 && inEntry_) {
            inEntry_ = false;
            keepEntry();
        } else if (depth_ == 3 && inHp_) {
            inHp_ = false;
            entry_.hp = checkedHp(hpRead_.current, hpRead_.max, hpRead_.temp);
        }
        return true;
    }

    void keepEntry() {
        auto& [id, name, points, revision] = entry_;
        if (!charactersValid_) return;
        if (!id || !phone_checks::hexId(*id, 16, PhoneSessionHost::characterIdLimit)) return;
        if (!name || name->empty() || name->size() > PhoneSessionHost::characterNameBytes ||
            text::graphemeCount(*name) > PhoneSessionHost::characterNameLimit)
            return;
        if (!points || !revision || *revision < 1) return;
        characters_.push_back({std::move(*id), std::move(*name), *points, *revision});
    }

    struct Entry {
        std::optional<std::string> id;
        std::optional<std::string> name;
        std::optional<PhoneHP> hp;
        std::optional<std::int64_t> revision;
    };
    struct HpRead {
        std::optional<std::int64_t> current;
        std::optional<std::int64_t> max;
        std::optional<std::int64_t> temp;
    };

    int depth_ = 0;
    bool object_ = false;
    Top top_ = Top::other;
    Field field_ = Field::other;
    HpField hpField_ = HpField::other;
    bool inAcknowledged_ = false;
    bool acknowledgedValid_ = false;
    std::vector<std::string> acknowledged_;
    bool inCharacters_ = false;
    bool charactersValid_ = false;
    std::vector<PhoneSessionHost::SentCharacter> characters_;
    bool inEntry_ = false;
    Entry entry_;
    bool inHp_ = false;
    HpRead hpRead_;
};

}  // namespace

std::optional<PhoneHP> PhoneSessionHost::hp(const Json* value) {
    if (!value || !value->is_object()) return std::nullopt;
    return checkedHp(json::integer(*value, "current"), json::integer(*value, "max"),
                     json::integer(*value, "temp"));
}

PhoneSessionHost::SyncBody PhoneSessionHost::readSync(std::string_view bytes) {
    SyncReader reader;
    if (!json::saxParse(bytes, reader)) return {};
    return reader.take();
}

Answer PhoneSessionHost::sync(const std::optional<std::string>& token,
                              const std::optional<std::string>& digest, const SyncBody& body,
                              std::int64_t now) {
    if (!digest || !state_.tokens.count(*digest)) {
        return {401, Json{{"error", "This Fraymark connection was removed."}}};
    }
    const std::string& d = *digest;
    if (auto refusal = beyondBounds(d, body)) return std::move(*refusal);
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
        // Answered as applied only once what applied it is on disk.
        if (lastForced_ > inFile_) waitFor_ = lastForced_;
        return {200, Json{{"character", publicCharacter(character)}}};
    }

    const char* refusal = nullptr;
    auto changed = apply(character.hp, change->action, change->amount, refusal);
    if (refusal) return {400, Json{{"error", refusal}}};
    // No phone could send back a revision above 2^53 - 1, and nothing may overflow.
    if (!changed || character.revision >= json::maxSafeInteger) return {404, invalidChange()};

    character.hp = *changed;
    ++character.revision;
    // A queued change carries the character's hit points and revision after it, so the newest
    // says all that the older ones of the same character do: a phone left unsynced for a whole
    // campaign keeps one change per character.
    auto& queued = state_.changes[character.owner];
    std::erase_if(queued, [&](const PhoneChange& older) { return older.characterId == id; });
    queued.push_back({change->operationId, character.id, character.hp, character.revision});
    state_.processedOperations.push_back(change->operationId);
    if (processed.size() > processedOperationsKept) {
        state_.processedOperations.erase(state_.processedOperations.begin(),
                                         state_.processedOperations.end() -
                                             static_cast<std::ptrdiff_t>(processedOperationsKept));
    }
    // The owner's syncs wait until the change is on disk: no phone sees what might be undone.
    unsettledPhones_[character.owner] = save(true);
    return {200, Json{{"character", publicCharacter(character)}}};
}

std::optional<Answer> PhoneSessionHost::beyondBounds(const std::string& digest,
                                                     const SyncBody& body) const {
    // What the phone would share after this sync, and what the others share that it takes
    // over (their phones are no longer paired).
    std::set<std::string_view> shared;
    std::size_t takenOver = 0;
    for (const auto& entry : body.characters) {
        auto stored = state_.characters.find(entry.id);
        const bool other = stored != state_.characters.end() && stored->second.owner != digest;
        if (other && state_.tokens.count(stored->second.owner)) continue;
        if (shared.insert(entry.id).second && other) ++takenOver;
    }
    if (shared.size() > charactersPerPhone) {
        return Answer{
            409, Json{{"error", "Fraymark keeps at most " + std::to_string(charactersPerPhone) +
                                    " characters from one phone."}}};
    }
    const std::size_t own = static_cast<std::size_t>(
        std::count_if(state_.characters.begin(), state_.characters.end(),
                      [&](const auto& entry) { return entry.second.owner == digest; }));
    if (state_.characters.size() - own - takenOver + shared.size() > charactersShared) {
        return Answer{409,
                      Json{{"error", "Fraymark keeps at most " + std::to_string(charactersShared) +
                                         " characters shared at the table."}}};
    }
    return std::nullopt;
}

}  // namespace tolvane
