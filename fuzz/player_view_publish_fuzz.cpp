// Arbitrary publish bodies: every refusal leaves the view as it was; every accepted snapshot
// holds only what players may see, within its limits, and renders deterministically.
#include <cstdint>
#include <string_view>

#include "player_view_invariants.hpp"

using namespace tolvane;
using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The lambda captures now by reference, so later changes to now move the host's clock.
    std::int64_t now = 1'700'000'000'000;
    FraymarkPlayerViewHost host([&] { return now; });
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto answer = host.publish(body);
    require(answer.status == 200 || answer.status == 400 || answer.status == 413 ||
            answer.status == 422);
    // A 400 or 413 leaves nothing held and the revision at 0.
    if (answer.status == 400 || answer.status == 413) {
        require(!host.held() && host.revision() == 0);
        return 0;
    }
    // A 422 still raises the revision to 1, but holds nothing and marks the view outdated.
    require(host.revision() == 1);
    if (answer.status == 422) {
        require(!host.held() && host.outdated());
        return 0;
    }
    require(answer.body == Json{{"revision", 1}});
    const auto& held = *host.held();
    require(held.combatants.size() <= FraymarkPlayerViewHost::maxCombatants);
    for (std::size_t i = 0; i < held.combatants.size(); ++i) {
        // Combatants are checked at positions counted from 1.
        fuzzing::requireCombatant(held.combatants[i], i + 1);
    }
    require(held.round >= 1 && held.round <= 100000);
    require(!held.paused || (*held.paused >= 0 && *held.paused <= 86400));

    const Json first = host.view();
    fuzzing::requireView(first, 1);
    // One millisecond later only serverNow and the timer's remainingMs may differ. They are copied
    // over from the first view, so the rest must match exactly.
    now += 1;
    Json second = host.view();
    require(second["revision"] == 1);
    second["serverNow"] = first["serverNow"];
    if (!second["timer"].is_null()) second["timer"]["remainingMs"] = first["timer"]["remainingMs"];
    require(second == first);
    return 0;
}
