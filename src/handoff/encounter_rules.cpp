/*
 * Checks an encounter request in three steps: shapeHolds compares the parsed body's keys against
 * allowed and required lists at each level, read decodes it into an EncounterRequest, and
 * valuesHold checks identifiers, word lists, lengths and ranges on the decoded values. A posted
 * result is checked against the request it answers and is put back in the order of the request's
 * combatants. The counting helpers scan the command list from the front and change nothing.
 */
#include "handoff/encounter_rules.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>

#include "core/text.hpp"
#include "core/uuid.hpp"

namespace tolvane {

namespace {

using Keys = std::initializer_list<std::string_view>;

// True when every key of the object is in the allowed list, so an object with no keys passes; it
// is only reached through shapedObject, which has already tested is_object.
bool keysWithin(const Json& object, Keys allowed) {
    for (const auto& item : object.items()) {
        if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end()) return false;
    }
    return true;
}

// A key holding null counts as present here.
bool keysPresent(const Json& object, Keys required) {
    for (auto key : required) {
        if (!object.contains(key)) return false;
    }
    return true;
}

bool shapedObject(const Json* value, Keys allowed, Keys required) {
    return value && value->is_object() && keysWithin(*value, allowed) &&
           keysPresent(*value, required);
}

// Empty text fails. A byte length within the limit is accepted without counting, because no
// grapheme takes less than one byte, so only longer text is counted. Example: 400 bytes of
// two-byte letters against a limit of 300 counts as 200 graphemes and passes.
bool characters(std::string_view text, std::size_t limit) {
    if (text.empty()) return false;
    return text.size() <= limit || text::graphemeCount(text) <= limit;
}

bool oneOf(std::string_view text, Keys words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

bool optionalUUID(const std::optional<std::string>& text) {
    return !text || uuid::valid(*text);
}

// Step one: the shape of the parsed body.
bool shapeHolds(const Json& body) {
    if (!shapedObject(
            &body, {"operationId", "source", "group", "combatants", "initiativeMode", "autoAccept"},
            {"operationId", "source", "group", "combatants"}))
        return false;
    // operator[] on the const body finds the key here because the check above has already required
    // source; contentRef below is reached the same way.
    const Json& source = body["source"];
    if (!shapedObject(&source,
                      {"campaignId", "adventureId", "occurrenceId", "contentRef", "siteVisitId",
                       "siteId", "siteName"},
                      {"campaignId", "adventureId", "occurrenceId", "contentRef", "siteName"}))
        return false;
    const Json& contentRef = source["contentRef"];
    if (!shapedObject(&contentRef, {"kind", "id"}, {"kind", "id"})) return false;
    if (!shapedObject(json::member(body, "group"), {"id", "revision", "name", "kind"},
                      {"id", "revision", "name"}))
        return false;
    // siteVisitId and siteId come together or not at all; either one alone fails.
    if (source.contains("siteVisitId") != source.contains("siteId")) return false;
    if (const Json* mode = json::member(body, "initiativeMode")) {
        if (!mode->is_string() ||
            !oneOf(mode->get_ref<const std::string&>(), {"grouped", "separate"}))
            return false;
    }
    if (const Json* autoAccept = json::member(body, "autoAccept");
        autoAccept && !autoAccept->is_boolean())
        return false;
    // campaignId must be present but may be null; any other value must be a UUID string.
    const Json& campaign = source["campaignId"];
    if (!campaign.is_null() &&
        !(campaign.is_string() && uuid::valid(campaign.get_ref<const std::string&>())))
        return false;
    const Json& combatants = body["combatants"];
    if (!combatants.is_array()) return false;
    // Only each combatant's keys are checked here; statSnapshot is allowed, but its contents are
    // left to decoding.
    for (const Json& member : combatants) {
        if (!shapedObject(
                &member,
                {"instanceId", "label", "name", "startingHP", "initiativeModifier", "statSnapshot"},
                {"instanceId", "label", "name"}))
            return false;
    }
    return true;
}

// Step three: the values of the decoded request.
bool valuesHold(const EncounterRequest& request) {
    using Rules = EncounterRules;
    const auto& source = request.source;
    const auto& group = request.group;
    if (!uuid::valid(request.operationId) || !optionalUUID(source.campaignId) ||
        !uuid::valid(source.adventureId) || !uuid::valid(source.occurrenceId) ||
        !uuid::valid(source.contentRef.id))
        return false;
    if (!oneOf(source.contentRef.kind, {"location", "scene"})) return false;
    if (!optionalUUID(source.siteVisitId) || !optionalUUID(source.siteId)) return false;
    if (!uuid::valid(group.id) || group.revision < 1 || !characters(group.name, Rules::maxName))
        return false;
    if (group.kind && !oneOf(*group.kind, {"monster", "npc"})) return false;
    if (!characters(source.siteName, Rules::maxName)) return false;
    const auto& members = request.combatants;
    // There must be at least one combatant and at most maxCombatants (100).
    if (members.empty() || members.size() > Rules::maxCombatants) return false;
    // The views point into request.combatants, which outlives the loop. A repeated instanceId
    // fails before that member's other checks run.
    std::set<std::string_view> seen;
    // True only when the group has a kind and that kind is "npc"; a group with no kind counts as
    // not npc.
    const bool npcGroup = group.kind == "npc";
    for (const auto& member : members) {
        if (!seen.insert(member.instanceId).second) return false;
        if (!uuid::valid(member.instanceId) || !characters(member.label, Rules::maxLabel) ||
            !characters(member.name, Rules::maxName))
            return false;
        // startingHP is required unless the group is npc, so a monster group or a group with no
        // kind fails on a combatant with no HP. Any HP that is given must lie in 1..maxStartingHP.
        if (member.startingHP) {
            if (*member.startingHP < 1 || *member.startingHP > Rules::maxStartingHP) return false;
        } else if (!npcGroup) {
            return false;
        }
        // An absent modifier passes; a given one must lie within -100..100 inclusive.
        if (member.initiativeModifier && (*member.initiativeModifier < -Rules::maxModifier ||
                                          *member.initiativeModifier > Rules::maxModifier))
            return false;
    }
    return true;
}

}  // namespace

std::optional<EncounterRequest> EncounterRules::request(const Json& body) {
    // Keys are checked before decoding, so a body with any unknown key is refused whatever read
    // would make of it.
    if (!shapeHolds(body)) return std::nullopt;
    EncounterRequest decoded;
    if (!read(body, decoded) || !valuesHold(decoded)) return std::nullopt;
    return decoded;
}

std::optional<EncounterRequest> EncounterRules::parseRequest(std::string_view body) {
    auto parsed = json::parseObject(body);
    if (!parsed) return std::nullopt;
    return request(*parsed);
}

std::optional<std::vector<EncounterOutcome>> EncounterRules::result(
    std::string_view body, const EncounterRequest& request) {
    auto parsed = json::parseObject(body);
    // The body must be an object whose only key is outcomes.
    if (!parsed || parsed->size() != 1 || !parsed->contains("outcomes")) return std::nullopt;
    const Json& outcomes = (*parsed)["outcomes"];
    if (!outcomes.is_array() || outcomes.size() != request.combatants.size()) return std::nullopt;
    for (const Json& element : outcomes) {
        // Every element needs exactly the two keys instanceId and outcome.
        if (!shapedObject(&element, {"instanceId", "outcome"}, {"instanceId", "outcome"}))
            return std::nullopt;
    }
    EncounterResultInput input;
    if (!read(*parsed, input)) return std::nullopt;
    std::set<std::string_view> posted, members;
    for (const auto& outcome : input.outcomes) {
        posted.insert(outcome.instanceId);
        if (!oneOf(outcome.outcome, {"defeated", "fled", "captured", "negotiated", "unresolved"}))
            return std::nullopt;
    }
    for (const auto& member : request.combatants) members.insert(member.instanceId);
    // Example: combatants A and B posted as [B fled, A defeated] pass and come back as [A
    // defeated, B fled]. The post [A, A] has the right length, but its set {A} differs from {A,
    // B}, so it fails.
    if (posted != members) return std::nullopt;
    // Equal sets over as many entries as combatants: every identifier appears exactly once.
    std::vector<EncounterOutcome> ordered;
    ordered.reserve(request.combatants.size());
    for (const auto& member : request.combatants) {
        // match is never end(), because the equal sets above guarantee that each combatant's
        // identifier is among the outcomes.
        auto match = std::find_if(input.outcomes.begin(), input.outcomes.end(),
                                  [&](const auto& o) { return o.instanceId == member.instanceId; });
        ordered.push_back(*match);
    }
    return ordered;
}

std::size_t EncounterRules::countOfAdventure(const std::vector<EncounterCommand>& commands,
                                             std::string_view adventureId) {
    // Identifiers compare as exact text, so a difference in letter case makes two identifiers
    // differ.
    return std::count_if(commands.begin(), commands.end(), [&](const auto& command) {
        return command.request.source.adventureId == adventureId;
    });
}

std::size_t EncounterRules::countUnapplied(const std::vector<EncounterCommand>& commands) {
    // Any status other than the exact text "applied" is counted, including a status outside the
    // expected ones.
    return std::count_if(commands.begin(), commands.end(),
                         [](const auto& command) { return command.status != "applied"; });
}

std::optional<std::size_t> EncounterRules::position(const std::vector<EncounterCommand>& commands,
                                                    std::string_view operationId) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (commands[i].request.operationId == operationId) return i;
    }
    return std::nullopt;
}

}  // namespace tolvane
