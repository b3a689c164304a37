/*
 * Turns the stat block structs into JSON objects and reads them back, with one toJson and one read
 * for each struct, using the same key names in both directions so each pair mirrors the other.
 * Required strings are written straight into the object literal, while every other field goes
 * through the put helper; reading uses required and optional to match.
 */
#include "handoff/encounter_stat_snapshot.hpp"

#include "handoff/record_json.hpp"

namespace tolvane {

using record::optional;
using record::put;
using record::required;

Json toJson(const EncounterStatAbilities& value) {
    Json out = Json::object();
    put(out, "str", value.str);
    put(out, "dex", value.dex);
    put(out, "con", value.con);
    // The member is named int_ because int is a reserved word. The JSON key stays "int", and read
    // uses the same key.
    put(out, "int", value.int_);
    put(out, "wis", value.wis);
    put(out, "cha", value.cha);
    return out;
}

Json toJson(const EncounterStatDefenses& value) {
    Json out = Json::object();
    put(out, "resistances", value.resistances);
    put(out, "vulnerabilities", value.vulnerabilities);
    put(out, "damageImmunities", value.damageImmunities);
    put(out, "conditionImmunities", value.conditionImmunities);
    return out;
}

Json toJson(const EncounterStatFeature& value) {
    // section and name are always written; text goes through put like the other optional fields.
    Json out = {{"section", value.section}, {"name", value.name}};
    put(out, "text", value.text);
    return out;
}

Json toJson(const EncounterStatSnapshot& value) {
    // format is the one top-level field written unconditionally, which matches read requiring it.
    Json out = {{"format", value.format}};
    put(out, "ruleset", value.ruleset);
    put(out, "size", value.size);
    put(out, "creatureType", value.creatureType);
    put(out, "armorClass", value.armorClass);
    put(out, "speed", value.speed);
    put(out, "abilities", value.abilities);
    put(out, "senses", value.senses);
    put(out, "defenses", value.defenses);
    put(out, "challengeRating", value.challengeRating);
    put(out, "features", value.features);
    return out;
}

// Anything that is not an object fails. Each key is then read in turn, and && stops at the first
// one that fails.
bool read(const Json& json, EncounterStatAbilities& out) {
    return json.is_object() && optional(json, "str", out.str) && optional(json, "dex", out.dex) &&
           optional(json, "con", out.con) && optional(json, "int", out.int_) &&
           optional(json, "wis", out.wis) && optional(json, "cha", out.cha);
}

bool read(const Json& json, EncounterStatDefenses& out) {
    return json.is_object() && optional(json, "resistances", out.resistances) &&
           optional(json, "vulnerabilities", out.vulnerabilities) &&
           optional(json, "damageImmunities", out.damageImmunities) &&
           optional(json, "conditionImmunities", out.conditionImmunities);
}

bool read(const Json& json, EncounterStatFeature& out) {
    return json.is_object() && required(json, "section", out.section) &&
           required(json, "name", out.name) && optional(json, "text", out.text);
}

// Only format is required. Reading stops at the first failing key, so fields read before it may
// already hold values when false is returned.
bool read(const Json& json, EncounterStatSnapshot& out) {
    return json.is_object() && required(json, "format", out.format) &&
           optional(json, "ruleset", out.ruleset) && optional(json, "size", out.size) &&
           optional(json, "creatureType", out.creatureType) &&
           optional(json, "armorClass", out.armorClass) && optional(json, "speed", out.speed) &&
           optional(json, "abilities", out.abilities) && optional(json, "senses", out.senses) &&
           optional(json, "defenses", out.defenses) &&
           optional(json, "challengeRating", out.challengeRating) &&
           optional(json, "features", out.features);
}

}  // namespace tolvane
