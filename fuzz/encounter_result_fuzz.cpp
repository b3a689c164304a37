// Result bodies against a fixed two-combatant request. Checks: accepted outcomes come one per
// combatant, in combatant order, with one of the five words.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "handoff/encounter_rules.hpp"

using namespace tolvane;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Built once. Two combatants whose ids differ only in their last character; every other field is
// left at its default.
const EncounterRequest& request() {
    static const EncounterRequest value = [] {
        EncounterRequest r;
        r.operationId = "0e7c4b0a-1f6d-4c0e-9a51-5b2f3c4d5e6f";
        for (const char* id :
             {"5d1e0c2a-3b4c-4d5e-8f60-718293a4b5c1", "5d1e0c2a-3b4c-4d5e-8f60-718293a4b5c2"}) {
            EncounterMember member;
            member.instanceId = id;
            r.combatants.push_back(member);
        }
        return r;
    }();
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto outcomes = EncounterRules::result(body, request());
    // No value means the body was refused, and a refusal has nothing to check.
    if (!outcomes) return 0;
    check(outcomes->size() == request().combatants.size());
    // Outcome i must carry combatant i's id, which holds both the order and the one-per-combatant
    // pairing.
    for (std::size_t i = 0; i < outcomes->size(); ++i) {
        const auto& outcome = (*outcomes)[i];
        check(outcome.instanceId == request().combatants[i].instanceId);
        check(outcome.outcome == "defeated" || outcome.outcome == "fled" ||
              outcome.outcome == "captured" || outcome.outcome == "negotiated" ||
              outcome.outcome == "unresolved");
    }
    return 0;
}
