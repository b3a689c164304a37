// Arbitrary roll bodies: a refused roll changes nothing; an accepted one is clean, within its
// limits, cleans to itself again, and a repeat of it keeps its first arrival.
#include <cstdint>
#include <string_view>

#include "player_view_invariants.hpp"

using namespace tolvane;
using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::int64_t now = 1'700'000'000'000;
    FraymarkPlayerViewHost host([&] { return now; });
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto answer = host.receiveRoll(body);
    require(answer.status == 200 || answer.status == 400 || answer.status == 413);
    if (answer.status != 200) {
        require(!host.roll() && host.revision() == 0);
        return 0;
    }
    require(host.roll() && host.roll()->receivedAt == now);
    const Json view = host.view();
    fuzzing::requireView(view, host.revision());
    require(view["roll"]["expiresInMs"] == FraymarkPlayerViewHost::rollShowMs);

    now += 1000;
    require(host.receiveRoll(body).status == 200);
    require(host.roll()->receivedAt == now - 1000);
    return 0;
}
