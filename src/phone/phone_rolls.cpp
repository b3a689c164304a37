// Dice rolls from the phones, queued in memory until the game master's window collects them.
#include <algorithm>

#include "core/text.hpp"
#include "phone/phone_checks.hpp"
#include "phone/phone_session_host.hpp"

namespace tolvane {

namespace {

constexpr std::size_t titleLimit = 120;
constexpr std::size_t outcomeLimit = 500;
constexpr std::size_t labelLimit = 80;
// Only the first 40 dice are examined; a faulty die among them is dropped without refusing the
// roll.
constexpr std::size_t diceLooked = 40;
constexpr std::size_t valuesMax = 100;
// This same bound applies to the roll's total.
constexpr std::int64_t valueMax = 100000;
constexpr std::size_t animationDiceMax = 40;

Json refused() {
    return Json{{"error", "Share this character with Fraymark before sending rolls."}};
}

// An empty list counts as all objects.
bool allObjects(const Json& list) {
    return std::all_of(list.begin(), list.end(), [](const Json& item) { return item.is_object(); });
}

// A nullopt drops only this die. Without a sent label, 20 sides gives "d20"; a sent label is cut
// to 80.
std::optional<Json> cleanDie(const Json& die) {
    auto sides = json::integer(die, "sides");
    if (!sides || *sides < 2 || *sides > 100) return std::nullopt;
    const Json* values = json::member(die, "values");
    if (!values || !values->is_array() || values->size() > valuesMax) return std::nullopt;
    Json kept = Json::array();
    for (const auto& value : *values) {
        auto v = json::integer(value);
        if (!v || *v < 0 || *v > valueMax) return std::nullopt;
        kept.push_back(*v);
    }
    std::string label = "d" + std::to_string(*sides);
    if (auto sent = json::string(die, "label")) label = text::graphemePrefix(*sent, labelLimit);
    return Json{{"sides", *sides}, {"values", std::move(kept)}, {"label", std::move(label)}};
}

// The animation is kept whole, exactly as sent, when its frame is sound and it is small.
bool animationKept(const Json& animation) {
    if (!animation.is_object()) return false;
    const Json* version = json::member(animation, "v");
    // v must read as the integer 1.
    if (!version || json::integer(*version) != 1) return false;
    const Json* dice = json::member(animation, "dice");
    if (!dice || !dice->is_array() || dice->empty() || dice->size() > animationDiceMax ||
        !allObjects(*dice)) {
        return false;
    }
    const std::string compact = json::write(animation);
    // The writer gives "{}" for a value it cannot write, and this object is never empty.
    return compact != "{}" && compact.size() <= PhoneSessionHost::animationBytesLimit;
}

}  // namespace

// A faulty characterId, id, title or total refuses the roll, while the optional fields fall back
// to defaults. characterId is not checked here; roll compares it with the session's characters.
std::optional<Json> PhoneSessionHost::rollEntry(const Json& body) {
    const Json* roll = json::member(body, "roll");
    if (!roll || !roll->is_object()) return std::nullopt;
    auto characterId = json::string(*roll, "characterId");
    auto id = json::string(*roll, "id");
    auto title = json::string(*roll, "title");
    auto total = json::integer(*roll, "total");
    if (!characterId || !id || !phone_checks::hexId(*id, 16, 80)) return std::nullopt;
    if (!title || title->empty() || text::graphemeCount(*title) > titleLimit) return std::nullopt;
    if (!total || *total < 0 || *total > valueMax) return std::nullopt;

    Json entry{{"id", std::move(*id)},
               {"characterId", std::move(*characterId)},
               {"title", std::move(*title)},
               {"total", *total}};
    entry["criticalFailure"] = json::boolean(*roll, "criticalFailure").value_or(false);
    auto outcome = json::string(*roll, "outcome");
    entry["outcome"] = outcome ? text::graphemePrefix(*outcome, outcomeLimit) : std::string();
    Json dice = Json::array();
    if (const Json* sent = json::member(*roll, "dice");
        sent && sent->is_array() && allObjects(*sent)) {
        const std::size_t looked = std::min(sent->size(), diceLooked);
        for (std::size_t i = 0; i < looked; ++i) {
            if (auto die = cleanDie((*sent)[i])) dice.push_back(std::move(*die));
        }
    }
    entry["dice"] = std::move(dice);
    // A ruleset that fails the check is left out rather than refusing the roll.
    if (auto ruleset = json::string(*roll, "ruleset"); ruleset && phone_checks::ruleset(*ruleset)) {
        entry["ruleset"] = std::move(*ruleset);
    }
    auto success = json::boolean(*roll, "success");
    // success has three states: true, false, or null when it was not sent as a boolean.
    entry["success"] = success ? Json(*success) : Json(nullptr);
    if (const Json* animation = json::member(*roll, "animation");
        animation && animationKept(*animation)) {
        entry["animation"] = *animation;
    }
    return entry;
}

// Refuses with 403 when the digest is unpaired, the entry is missing, or the character belongs to
// another phone.
Answer PhoneSessionHost::roll(const std::optional<std::string>& digest, std::optional<Json> entry,
                              std::int64_t now) {
    if (!digest || !state_.tokens.count(*digest) || !entry) return {403, refused()};
    auto character = state_.characters.find((*entry)["characterId"].get<std::string>());
    if (character == state_.characters.end() || character->second.owner != *digest) {
        return {403, refused()};
    }
    // The check-in comes before the duplicate test, so a retried roll still counts as the phone's
    // contact.
    checkIn(*digest, now);
    const std::string& id = (*entry)["id"].get_ref<const std::string&>();
    if (std::find(recentRollIDs_.begin(), recentRollIDs_.end(), id) != recentRollIDs_.end()) {
        // A repeated id is acknowledged without queuing it again, so a phone's retry does not
        // deliver the roll twice.
        return {200, Json{{"received", true}, {"duplicate", true}}};
    }
    recentRollIDs_.push_back(id);
    if (recentRollIDs_.size() > rollIdsKept) recentRollIDs_.pop_front();
    // The name the game master knows the character by, not one sent with the roll.
    (*entry)["character"] = character->second.name;
    incomingRolls_.push_back(std::move(*entry));
    // When the queue is full, the oldest roll is dropped.
    if (incomingRolls_.size() > rollsQueued) incomingRolls_.pop_front();
    return {200, Json{{"received", true}}};
}

// Each queued roll is handed out once; the queue is empty afterwards.
Answer PhoneSessionHost::drainRolls() {
    Json rolls = Json::array();
    for (auto& entry : incomingRolls_) rolls.push_back(std::move(entry));
    incomingRolls_.clear();
    return {200, Json{{"rolls", std::move(rolls)}}};
}

}  // namespace tolvane
