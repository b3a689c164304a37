// Arbitrary poll bodies against a fight at an arbitrary time: "since" is answered 400, with the
// full view or with "unchanged", and the unchanged shortcut agrees with a full rendering.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/json.hpp"
#include "player_view_invariants.hpp"

using namespace tolvane;
using fuzzing::require;

namespace {

// Fight fixture with a character carrying hp, an enemy carrying a health band and an allied npc
// without hp. Its deadline lies 20000 ms after the starting clock.
const char* fight = R"({"showWholeOrder":false,"state":{
  "roster":[{"id":"a","kind":"character","name":"Ann","hp":{"current":3,"max":9,"temp":0}},
            {"id":"b","kind":"enemy","name":"Orc","health":{"band":"red","fill":25}},
            {"id":"c","kind":"npc","ally":true,"name":"Guide"}],
  "order":["a","b","c"],"active":"a","live":true,"round":2,"duration":30,"deadline":1700000020000}})";
// Roll fixture, accepted on both hosts whenever the low bit of the second byte is set.
const char* roll = R"({"roll":{"id":"0123456789abcdef","title":"Attack","total":12}})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // The first bytes choose how far the clock moves between the steps.
    const std::int64_t step = static_cast<std::int64_t>(data[0]) * 250;
    const bool withRoll = data[1] & 1;
    const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

    std::int64_t now = 1'700'000'000'000;
    FraymarkPlayerViewHost host([&] { return now; });
    // The reference receives the same publish and roll but is never polled, so its view is the
    // full rendering to compare against.
    FraymarkPlayerViewHost reference([&] { return now; });
    for (auto* h : {&host, &reference}) {
        require(h->publish(fight).status == 200);
        if (withRoll) require(h->receiveRoll(roll).status == 200);
    }
    const auto request = json::parseObject(body);
    // A body that does not parse ends the input before any poll.
    if (!request) return 0;
    for (int round = 0; round < 3; ++round) {
        now += step;
        const auto answer = host.state(*request);
        const Json full = reference.view();
        const Json* since = json::member(*request, "since");
        const auto revision = json::integer(since);
        // since must be JSON null or an integer of at least 0. For example, -1 or "3" must get
        // exactly this 400 envelope.
        if (!(since && since->is_null()) && !(revision && *revision >= 0)) {
            require(answer.status == 400);
            require(answer.body ==
                    Json{{"code", "bad-request"}, {"error", "since must be a revision or null."}});
            continue;
        }
        require(answer.status == 200);
        // Polling must not change the revision relative to the host that was never polled.
        require(host.revision() == reference.revision());
        if (answer.body.contains("unchanged")) {
            require(answer.body == Json{{"revision", host.revision()}, {"unchanged", true}});
            // The unchanged shortcut is allowed only when since equals the current revision.
            require(revision && *revision == host.revision());
        } else {
            // Otherwise the answer must equal the reference's full view at the same clock.
            require(answer.body == full);
            fuzzing::requireView(answer.body, host.revision());
        }
    }
    return 0;
}
