/*
 * Converts the encounter records between their structs and JSON, using the same keys in both
 * directions. Each toJson builds an object field by field and nests the inner records' own toJson.
 * Each read walks those fields back and stops at the first one that fails. answerForm builds on
 * toJson for route answers. encodeReceipts and decodeReceipts apply the same pair to the whole
 * list of commands kept in the receipts file.
 */
#include "handoff/encounter_command.hpp"

#include "handoff/record_json.hpp"

namespace tolvane {

using record::optional;
using record::put;
using record::required;

Json toJson(const EncounterContentRef& value) {
    return {{"kind", value.kind}, {"id", value.id}};
}

// The four fields that read requires are written directly; campaignId, siteVisitId and siteId are
// the same three that read takes with optional, and they go through put.
Json toJson(const EncounterSource& value) {
    Json out = {{"adventureId", value.adventureId},
                {"occurrenceId", value.occurrenceId},
                {"contentRef", toJson(value.contentRef)},
                {"siteName", value.siteName}};
    put(out, "campaignId", value.campaignId);
    put(out, "siteVisitId", value.siteVisitId);
    put(out, "siteId", value.siteId);
    return out;
}

Json toJson(const EncounterGroup& value) {
    Json out = {{"id", value.id}, {"revision", value.revision}, {"name", value.name}};
    put(out, "kind", value.kind);
    return out;
}

Json toJson(const EncounterMember& value) {
    Json out = {{"instanceId", value.instanceId}, {"label", value.label}, {"name", value.name}};
    put(out, "startingHP", value.startingHP);
    put(out, "initiativeModifier", value.initiativeModifier);
    put(out, "statSnapshot", value.statSnapshot);
    return out;
}

// This combatants array is the one answerForm later walks to drop each member's statSnapshot.
Json toJson(const EncounterRequest& value) {
    Json out = {{"operationId", value.operationId},
                {"source", toJson(value.source)},
                {"group", toJson(value.group)},
                {"combatants", record::toJson(value.combatants)}};
    put(out, "initiativeMode", value.initiativeMode);
    put(out, "autoAccept", value.autoAccept);
    return out;
}

Json toJson(const EncounterInitiativeRoll& value) {
    return {{"instanceId", value.instanceId},
            {"d20", value.d20},
            {"modifier", value.modifier},
            {"total", value.total}};
}

Json toJson(const EncounterOutcome& value) {
    return {{"instanceId", value.instanceId}, {"outcome", value.outcome}};
}

Json toJson(const EncounterResult& value) {
    return {{"outcomes", record::toJson(value.outcomes)}, {"recordedAt", value.recordedAt}};
}

Json toJson(const EncounterResultInput& value) {
    return {{"outcomes", record::toJson(value.outcomes)}};
}

// The mapping is rebuilt as a JSON object keyed by instanceId. std::map iterates its keys in
// sorted order, so an equal mapping is always built the same way.
Json toJson(const EncounterCommand& value) {
    Json mapping = Json::object();
    for (const auto& [instanceId, trackerId] : value.mapping) mapping[instanceId] = trackerId;
    Json out = {{"request", toJson(value.request)},
                {"status", value.status},
                {"mapping", std::move(mapping)}};
    put(out, "result", value.result);
    put(out, "initiativeRolls", value.initiativeRolls);
    return out;
}

// Each read is one && chain, so it stops at the first field that fails. Fields read before that
// failure stay written into out, which makes out meaningful only when the result is true.
bool read(const Json& json, EncounterContentRef& out) {
    return json.is_object() && required(json, "kind", out.kind) && required(json, "id", out.id);
}

// The field order here differs from toJson's. It only decides which fields are already filled in
// out when a later one fails.
bool read(const Json& json, EncounterSource& out) {
    return json.is_object() && optional(json, "campaignId", out.campaignId) &&
           required(json, "adventureId", out.adventureId) &&
           required(json, "occurrenceId", out.occurrenceId) &&
           required(json, "contentRef", out.contentRef) &&
           optional(json, "siteVisitId", out.siteVisitId) && optional(json, "siteId", out.siteId) &&
           required(json, "siteName", out.siteName);
}

bool read(const Json& json, EncounterGroup& out) {
    return json.is_object() && required(json, "id", out.id) &&
           required(json, "revision", out.revision) && required(json, "name", out.name) &&
           optional(json, "kind", out.kind);
}

bool read(const Json& json, EncounterMember& out) {
    return json.is_object() && required(json, "instanceId", out.instanceId) &&
           required(json, "label", out.label) && required(json, "name", out.name) &&
           optional(json, "startingHP", out.startingHP) &&
           optional(json, "initiativeModifier", out.initiativeModifier) &&
           optional(json, "statSnapshot", out.statSnapshot);
}

bool read(const Json& json, EncounterRequest& out) {
    return json.is_object() && required(json, "operationId", out.operationId) &&
           required(json, "source", out.source) && required(json, "group", out.group) &&
           required(json, "combatants", out.combatants) &&
           optional(json, "initiativeMode", out.initiativeMode) &&
           optional(json, "autoAccept", out.autoAccept);
}

bool read(const Json& json, EncounterInitiativeRoll& out) {
    return json.is_object() && required(json, "instanceId", out.instanceId) &&
           required(json, "d20", out.d20) && required(json, "modifier", out.modifier) &&
           required(json, "total", out.total);
}

bool read(const Json& json, EncounterOutcome& out) {
    return json.is_object() && required(json, "instanceId", out.instanceId) &&
           required(json, "outcome", out.outcome);
}

bool read(const Json& json, EncounterResult& out) {
    return json.is_object() && required(json, "outcomes", out.outcomes) &&
           required(json, "recordedAt", out.recordedAt);
}

bool read(const Json& json, EncounterResultInput& out) {
    return json.is_object() && required(json, "outcomes", out.outcomes);
}

// result and initiativeRolls may be absent, as they are for a freshly staged pending command.
// mapping is required, but an empty object satisfies it.
bool read(const Json& json, EncounterCommand& out) {
    return json.is_object() && required(json, "request", out.request) &&
           required(json, "status", out.status) && required(json, "mapping", out.mapping) &&
           optional(json, "result", out.result) &&
           optional(json, "initiativeRolls", out.initiativeRolls);
}

// Starts from the full stored form. With withSnapshots false, the written combatants lose their
// statSnapshot keys; resultsOf uses this so result lists carry no stat blocks.
Json answerForm(const EncounterCommand& command, bool withSnapshots) {
    Json out = toJson(command);
    if (!withSnapshots) {
        for (Json& member : out["request"]["combatants"]) member.erase("statSnapshot");
    }
    return out;
}

std::optional<std::string> encodeReceipts(const std::vector<EncounterCommand>& commands) {
    Json list = Json::array();
    for (const auto& command : commands) list.push_back(toJson(command));
    // An empty command list writes as an empty array, which passes the check below, so the file
    // then holds an empty array.
    std::string bytes = json::write(list);
    // json::write falls back to "{}" for a value it cannot write; the file holds an array.
    if (bytes.empty() || bytes.front() != '[') return std::nullopt;
    return bytes;
}

// A parse failure, or one command that does not decode, rejects the whole file rather than keeping
// the part that did decode; the handoff constructor then marks its storage unreadable.
std::optional<std::vector<EncounterCommand>> decodeReceipts(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    std::vector<EncounterCommand> commands;
    if (!parsed || !record::read(*parsed, commands)) return std::nullopt;
    return commands;
}

}  // namespace tolvane
