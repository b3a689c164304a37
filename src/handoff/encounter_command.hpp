#pragma once
// Encounter requests as the campaign-history program posts them, and the commands the
// encounter handoff keeps for them in its receipts file.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "handoff/encounter_stat_snapshot.hpp"

namespace tolvane {

struct EncounterContentRef {
    std::string kind;  // "location" or "scene"
    std::string id;
    bool operator==(const EncounterContentRef&) const = default;
};

struct EncounterSource {
    std::optional<std::string> campaignId;
    std::string adventureId;
    std::string occurrenceId;
    EncounterContentRef contentRef;
    std::optional<std::string> siteVisitId;
    std::optional<std::string> siteId;
    std::string siteName;
    bool operator==(const EncounterSource&) const = default;
};

struct EncounterGroup {
    std::string id;
    std::int64_t revision = 0;
    std::string name;
    std::optional<std::string> kind;  // "monster" or "npc"
    bool operator==(const EncounterGroup&) const = default;
};

struct EncounterMember {
    std::string instanceId;
    std::string label;
    std::string name;
    std::optional<std::int64_t> startingHP;
    std::optional<std::int64_t> initiativeModifier;
    std::optional<EncounterStatSnapshot> statSnapshot;
    bool operator==(const EncounterMember&) const = default;
};

struct EncounterRequest {
    std::string operationId;
    EncounterSource source;
    EncounterGroup group;
    std::vector<EncounterMember> combatants;
    std::optional<std::string> initiativeMode;  // "grouped" or "separate"
    std::optional<bool> autoAccept;
    bool operator==(const EncounterRequest&) const = default;
};

struct EncounterInitiativeRoll {
    std::string instanceId;
    std::int64_t d20 = 0;
    std::int64_t modifier = 0;
    std::int64_t total = 0;
    bool operator==(const EncounterInitiativeRoll&) const = default;
};

struct EncounterOutcome {
    std::string instanceId;
    std::string outcome;
    bool operator==(const EncounterOutcome&) const = default;
};

struct EncounterResult {
    std::vector<EncounterOutcome> outcomes;  // in the order of the request's combatants
    std::string recordedAt;                  // UTC, whole seconds, "Z"
    bool operator==(const EncounterResult&) const = default;
};

struct EncounterResultInput {
    std::vector<EncounterOutcome> outcomes;  // in any order
    bool operator==(const EncounterResultInput&) const = default;
};

struct EncounterCommand {
    EncounterRequest request;
    std::string status;                          // "pending", "accepted" or "applied"
    std::map<std::string, std::string> mapping;  // instanceId -> tracker identifier
    std::optional<EncounterResult> result;
    std::optional<std::vector<EncounterInitiativeRoll>> initiativeRolls;
    bool operator==(const EncounterCommand&) const = default;
};

Json toJson(const EncounterContentRef& value);
Json toJson(const EncounterSource& value);
Json toJson(const EncounterGroup& value);
Json toJson(const EncounterMember& value);
Json toJson(const EncounterRequest& value);
Json toJson(const EncounterInitiativeRoll& value);
Json toJson(const EncounterOutcome& value);
Json toJson(const EncounterResult& value);
Json toJson(const EncounterResultInput& value);
Json toJson(const EncounterCommand& value);

// False when a required field is missing or null, or any field has the wrong JSON type.
bool read(const Json& json, EncounterContentRef& out);
bool read(const Json& json, EncounterSource& out);
bool read(const Json& json, EncounterGroup& out);
bool read(const Json& json, EncounterMember& out);
bool read(const Json& json, EncounterRequest& out);
bool read(const Json& json, EncounterInitiativeRoll& out);
bool read(const Json& json, EncounterOutcome& out);
bool read(const Json& json, EncounterResult& out);
bool read(const Json& json, EncounterResultInput& out);
bool read(const Json& json, EncounterCommand& out);

// A command as the routes show it: its stored form, optionally without the stat snapshots.
Json answerForm(const EncounterCommand& command, bool withSnapshots = true);

// The receipts file: one compact array, keys sorted, "/" written as "\/".
// Nothing when the commands cannot be written.
std::optional<std::string> encodeReceipts(const std::vector<EncounterCommand>& commands);
// Nothing when the bytes do not parse, are not an array, or one command does not decode.
std::optional<std::vector<EncounterCommand>> decodeReceipts(std::string_view bytes);

}  // namespace tolvane
