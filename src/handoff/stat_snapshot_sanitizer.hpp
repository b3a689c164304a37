#pragma once
// Rebuilds the stat blocks that arrive on encounter combatants from a fixed list of bounded
// fields. Nothing the sender put there is trusted: unknown keys, control and format
// characters, wrong types and oversized blocks never reach the store.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"

namespace tolvane {

struct StatSnapshotSanitizer {
    static constexpr std::string_view format = "tolvane-stat-snapshot-v1";
    static constexpr std::size_t maxBytes = 8192;
    static constexpr std::array<std::pair<std::string_view, std::size_t>, 6> textLimits{{
        {"size", 60},
        {"creatureType", 120},
        {"armorClass", 120},
        {"speed", 200},
        {"senses", 300},
        {"challengeRating", 8},
    }};
    static constexpr std::array<std::string_view, 4> defenseKeys{
        "resistances", "vulnerabilities", "damageImmunities", "conditionImmunities"};
    static constexpr std::size_t defenseLimit = 300;
    static constexpr std::array<std::string_view, 6> abilityKeys{"str", "dex", "con",
                                                                 "int", "wis", "cha"};
    static constexpr std::int64_t abilityMin = 1;
    static constexpr std::int64_t abilityMax = 30;
    static constexpr std::array<std::string_view, 5> sections{"action", "bonusAction", "reaction",
                                                              "legendaryAction", "trait"};
    static constexpr std::size_t featureNameLimit = 120;
    static constexpr std::size_t featureTextLimit = 600;
    static constexpr std::size_t maxFeatures = 24;
    static constexpr std::size_t rulesetMaxLength = 64;

    // A clean snapshot object, or nothing when the value holds nothing usable or cannot be
    // made to fit `maxBytes` as written by json::write.
    static std::optional<Json> sanitize(const Json* value);

    // The body with every combatant's "statSnapshot" rebuilt or removed; the input unchanged
    // when it is not a JSON object with a "combatants" array that carries any snapshot.
    static std::string sanitizeEncounterBody(std::string_view body);

    // The same on a parsed body object; false (and nothing changed) when no combatant carries
    // the key, so the caller knows whether its bytes still stand.
    static bool sanitizeCombatants(Json& body);

    // [a-z0-9] then up to 63 of [a-z0-9._:-], nothing before or after.
    static bool isRuleset(std::string_view text);

    // A JSON string trimmed of white space and line breaks (not tabs) at both ends, 1 to
    // `limit` characters, with no control or format character anywhere.
    static std::optional<std::string> cleanText(const Json* value, std::size_t limit);
};

}  // namespace tolvane
