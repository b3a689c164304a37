/*
 * Shared test data for the encounter handoff: fixed UUID constants for the operation, its source,
 * group and two goblins, plus two small data-URL pictures. encounterRequest returns a complete
 * request body, withPortraits adds one picture per goblin, and uuidNumber makes further numbered
 * identifiers. Tests copy and edit these bodies rather than building their own.
 */
#pragma once
// A valid encounter request as the campaign-history program sends it, and helpers to vary it.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tolvane::testing {

inline const std::string kOperation = "0e7c4b0a-1f6d-4c0e-9a51-5b2f3c4d5e6f";
inline const std::string kAdventure = "1a2b3c4d-0000-4000-8000-00000000000a";
inline const std::string kOccurrence = "1a2b3c4d-0000-4000-8000-00000000000b";
inline const std::string kContent = "1a2b3c4d-0000-4000-8000-00000000000c";
inline const std::string kGroup = "1a2b3c4d-0000-4000-8000-00000000000d";
inline const std::string kSiteVisit = "1a2b3c4d-0000-4000-8000-00000000000e";
inline const std::string kSite = "1a2b3c4d-0000-4000-8000-00000000000f";
inline const std::string kGoblin1 = "5d1e0c2a-3b4c-4d5e-8f60-718293a4b5c1";
inline const std::string kGoblin2 = "5d1e0c2a-3b4c-4d5e-8f60-718293a4b5c2";
inline const std::string kPicture = "data:image/png;base64,iVBORw0KGgo=";
inline const std::string kPicture2 = "data:image/jpeg;base64,/9j/4AAQ";

// The piece written `times` times over.
inline std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    // A times of 0 gives an empty string.
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A numbered UUID text in lower case: 00000000-0000-4000-8000-<n as 12 hex digits>.
inline std::string uuidNumber(std::uint64_t n, char prefix = '0') {
    static const char* digits = "0123456789abcdef";
    std::string tail(12, '0');
    // Writes hex digits from the right and stops when n runs out, leaving leading zeros, or after
    // 12 digits, so bits above 48 are dropped; uuidNumber(42, 'f') gives
    // ffffffff-0000-4000-8000-00000000002a.
    for (int i = 11; i >= 0 && n; --i, n >>= 4) tail[static_cast<std::size_t>(i)] = digits[n & 15];
    // Appended in place: a chain of + here trips a false -Warray-bounds of g++ 12 at -O2.
    std::string text(8, prefix);
    return text.append("-0000-4000-8000-").append(tail);
}

// Only goblin 1 has a modifier and a snapshot, so in grouped mode the two goblins still roll
// apart.
inline Json encounterRequest() {
    return Json{
        {"operationId", kOperation},
        {"source",
         {{"campaignId", nullptr},
          {"adventureId", kAdventure},
          {"occurrenceId", kOccurrence},
          {"contentRef", {{"kind", "location"}, {"id", kContent}}},
          {"siteName", "Old Mill / Upper Floor"}}},
        {"group", {{"id", kGroup}, {"revision", 3}, {"name", "Ambush"}, {"kind", "monster"}}},
        {"combatants", Json::array({{{"instanceId", kGoblin1},
                                     {"label", "Goblin 1"},
                                     {"name", "Goblin"},
                                     {"startingHP", 7},
                                     {"initiativeModifier", 2},
                                     {"statSnapshot",
                                      {{"format", "tolvane-stat-snapshot-v1"}, {"size", "Small"}}}},
                                    {{"instanceId", kGoblin2},
                                     {"label", "Goblin 2"},
                                     {"name", "Goblin"},
                                     {"startingHP", 7}}})},
        {"initiativeMode", "grouped"},
        {"autoAccept", false},
    };
}

// Takes the body by value and returns the copy with a portrait list that names each goblin's
// instanceId.
inline Json withPortraits(Json body) {
    body["portraits"] = Json::array({{{"portrait", kPicture}, {"instanceIds", {kGoblin1}}},
                                     {{"portrait", kPicture2}, {"instanceIds", {kGoblin2}}}});
    return body;
}

}  // namespace tolvane::testing
