/*
 * Plain value structs hold a combatant's stat block. Only format, and a feature's section and
 * name, must be present; every other field is optional, so an absent key stays distinct from a
 * stored value. Each struct compares field by field through its defaulted equality, and the
 * declarations at the end give each struct its JSON writer and reader.
 */
#pragma once
// The creature stat block an encounter's combatant may carry, as stored after sanitizing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tolvane {

// The six ability scores are whole numbers, and each one is optional on its own.
struct EncounterStatAbilities {
    std::optional<std::int64_t> str;
    std::optional<std::int64_t> dex;
    std::optional<std::int64_t> con;
    std::optional<std::int64_t> int_;  // JSON key "int"
    std::optional<std::int64_t> wis;
    std::optional<std::int64_t> cha;
    bool operator==(const EncounterStatAbilities&) const = default;
};

struct EncounterStatDefenses {
    std::optional<std::string> resistances;
    std::optional<std::string> vulnerabilities;
    std::optional<std::string> damageImmunities;
    std::optional<std::string> conditionImmunities;
    bool operator==(const EncounterStatDefenses&) const = default;
};

struct EncounterStatFeature {
    std::string section;
    std::string name;
    std::optional<std::string> text;
    bool operator==(const EncounterStatFeature&) const = default;
};

struct EncounterStatSnapshot {
    std::string format;
    std::optional<std::string> ruleset;
    std::optional<std::string> size;
    std::optional<std::string> creatureType;
    std::optional<std::string> armorClass;
    std::optional<std::string> speed;
    // Nested blocks are optional as a whole, and when present each has its own optional fields.
    std::optional<EncounterStatAbilities> abilities;
    std::optional<std::string> senses;
    std::optional<EncounterStatDefenses> defenses;
    std::optional<std::string> challengeRating;
    // Under the defaulted equality, an absent feature list differs from an empty one.
    std::optional<std::vector<EncounterStatFeature>> features;
    bool operator==(const EncounterStatSnapshot&) const = default;
};

Json toJson(const EncounterStatAbilities& value);
Json toJson(const EncounterStatDefenses& value);
Json toJson(const EncounterStatFeature& value);
Json toJson(const EncounterStatSnapshot& value);

// False when a required field is missing or null, or any field has the wrong JSON type.
bool read(const Json& json, EncounterStatAbilities& out);
bool read(const Json& json, EncounterStatDefenses& out);
bool read(const Json& json, EncounterStatFeature& out);
bool read(const Json& json, EncounterStatSnapshot& out);

}  // namespace tolvane
