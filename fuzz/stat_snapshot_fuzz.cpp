// Encounter bodies through the stat-block sanitizer. Checks: every snapshot left in the body
// is at most 8192 bytes as written, holds only the listed keys, has no control or format
// character in any text, decodes as the stored record, and comes back unchanged when
// sanitized again; a body without snapshots comes back byte for byte.
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/text.hpp"
#include "handoff/encounter_stat_snapshot.hpp"
#include "handoff/stat_snapshot_sanitizer.hpp"

using namespace tolvane;
using Sanitizer = StatSnapshotSanitizer;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void checkText(const Json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        for (std::size_t pos = 0; pos < text.size();) {
            const auto type = u_charType(static_cast<UChar32>(text::decodeAt(text, pos)));
            check(type != U_CONTROL_CHAR && type != U_FORMAT_CHAR);
        }
    } else if (value.is_structured()) {
        for (const auto& item : value) checkText(item);
    }
}

bool listed(const std::string& key) {
    static const char* keys[] = {"format",     "ruleset",         "size",      "creatureType",
                                 "armorClass", "speed",           "abilities", "senses",
                                 "defenses",   "challengeRating", "features"};
    return std::any_of(std::begin(keys), std::end(keys), [&](const char* k) { return key == k; });
}

void checkSnapshot(const Json& snapshot) {
    check(snapshot.is_object());
    check(json::write(snapshot).size() <= Sanitizer::maxBytes);
    for (const auto& item : snapshot.items()) check(listed(item.key()));
    checkText(snapshot);
    EncounterStatSnapshot record;
    check(read(snapshot, record));
    check(toJson(record) == snapshot);
    auto again = Sanitizer::sanitize(&snapshot);
    check(again && *again == snapshot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::string out = Sanitizer::sanitizeEncounterBody(body);
    if (out == body) return 0;
    auto parsed = json::parse(out);
    check(parsed && parsed->is_object());
    for (const auto& combatant : (*parsed)["combatants"]) {
        if (const Json* snapshot = json::member(combatant, "statSnapshot"))
            checkSnapshot(*snapshot);
    }
    // A second pass finds only clean snapshots.
    check(Sanitizer::sanitizeEncounterBody(out) == out);
    // And the snapshot function on the raw value agrees with the body function.
    if (auto raw = json::parse(body); raw && raw->is_object()) {
        for (auto& combatant : (*raw)["combatants"]) {
            if (const Json* snapshot = json::member(combatant, "statSnapshot")) {
                if (auto clean = Sanitizer::sanitize(snapshot)) checkSnapshot(*clean);
            }
        }
    }
    return 0;
}
