#pragma once
// What a posted encounter request and a posted result must meet before the store keeps them,
// and the selections the store makes over its commands.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "handoff/encounter_command.hpp"

namespace tolvane {

struct EncounterRules {
    static constexpr std::size_t maxCombatants = 100;
    static constexpr std::size_t maxLabel = 200;
    static constexpr std::size_t maxName = 300;
    static constexpr std::int64_t maxStartingHP = 100000;
    static constexpr std::int64_t maxModifier = 100;

    // The request, or nothing when any rule fails (which one is not told). The key checks and
    // the decoding read the same parsed body.
    static std::optional<EncounterRequest> request(const Json& body);
    static std::optional<EncounterRequest> parseRequest(std::string_view body);

    // The posted outcomes put in the order of the request's combatants, or nothing.
    static std::optional<std::vector<EncounterOutcome>> result(std::string_view body,
                                                               const EncounterRequest& request);

    // Commands of one adventure, whatever their status.
    static std::size_t countOfAdventure(const std::vector<EncounterCommand>& commands,
                                        std::string_view adventureId);
    // Commands not yet applied (pending and accepted).
    static std::size_t countUnapplied(const std::vector<EncounterCommand>& commands);
    // The first command with this operation identifier, compared as text.
    static std::optional<std::size_t> position(const std::vector<EncounterCommand>& commands,
                                               std::string_view operationId);
};

}  // namespace tolvane
