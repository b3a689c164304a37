// Encounter bodies through the portrait split. Checks: at most 12 entries, each picture passes
// the data-URL check, every kept identifier names a combatant of the body, no identifier is
// claimed by two entries, and the body comes back whole unless it had a "portraits" key.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "handoff/encounter_portraits.hpp"
#include "handoff/party_handoff.hpp"

using namespace tolvane;

namespace {
void check(bool condition) {
    if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto split = EncounterPortraits::split(body);
    check(split.portraits.size() <= EncounterPortraits::maxPictures);
    auto parsed = json::parse(body);
    const bool hadKey = parsed && parsed->is_object() && parsed->contains("portraits");
    if (!hadKey) {
        check(split.body == body && split.portraits.empty());
        return 0;
    }
    auto rest = json::parse(split.body);
    check(rest && rest->is_object() && !rest->contains("portraits"));
    std::set<std::string> combatants;
    if (auto list = json::member(*parsed, "combatants"); list && list->is_array()) {
        for (const auto& combatant : *list) {
            if (auto id = json::string(combatant, "instanceId")) combatants.insert(*id);
        }
    }
    std::set<std::string> claimed;
    for (const auto& entry : split.portraits) {
        check(FraymarkPartyHandoff::isPortraitDataURL(entry.portrait));
        check(entry.portrait.size() <= EncounterPortraits::maxLength);
        check(!entry.instanceIds.empty());
        std::set<std::string> own;
        for (const auto& id : entry.instanceIds) {
            check(combatants.count(id) == 1);
            check(claimed.count(id) == 0);
            own.insert(id);
        }
        claimed.insert(own.begin(), own.end());
    }
    return 0;
}
