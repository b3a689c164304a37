// The poll is the hot path: every paired device polls the player view by revision. Measures
// render plus fingerprint for a typical and for the largest view the publish limit allows,
// and the cost of a poll that finds nothing new.
#include <benchmark/benchmark.h>

#include <string>

#include "display/player_view_host.hpp"
#include "net/device_guard.hpp"

namespace {

using tolvane::FraymarkPlayerViewHost;
using tolvane::Json;

// Shared by the host's clock and the state's deadline, which sits 30000 after it.
std::int64_t fixedNow = 1'700'000'000'000;

// Every third index (0, 3, 6, …) is an enemy with a health band; the others are characters with
// hit points, concentration and death saves. Names are 70 "n" followed by the index, and
// initiative runs from 20 down to 1, then repeats.
Json combatant(int i, int conditions) {
    const std::string id = "combatant-" + std::to_string(i);
    Json c{{"id", id},
           {"kind", i % 3 == 0 ? "enemy" : "character"},
           {"name", std::string(70, 'n') + std::to_string(i)},
           {"initiative", 20 - i % 20}};
    if (i % 3 == 0) {
        c["health"] = {{"band", "yellow"}, {"fill", 50}};
    } else {
        c["hp"] = {{"current", 30}, {"max", 40}, {"temp", 5}};
        c["concentration"] = {{"label", std::string(60, 'c')}};
        c["deathSaves"] = {{"successes", 1}, {"failures", 2}, {"stable", false}, {"dead", false}};
    }
    Json list = Json::array();
    // Each condition name is 36 "k" followed by a four-digit number from 1000. The list is set
    // only when there is at least one condition.
    for (int k = 0; k < conditions; ++k) {
        list.push_back(
            {{"name", std::string(36, 'k') + std::to_string(1000 + k)}, {"rounds", 999}});
    }
    if (conditions > 0) c["conditions"] = list;
    return c;
}

std::string body(int count, int conditions) {
    Json roster = Json::array();
    Json order = Json::array();
    // roster and order hold the same ids in the same order.
    for (int i = 0; i < count; ++i) {
        roster.push_back(combatant(i, conditions));
        order.push_back(roster.back()["id"]);
    }
    return Json{{"showWholeOrder", true},
                {"state",
                 {{"roster", roster},
                  {"order", order},
                  {"active", "combatant-1"},
                  {"live", true},
                  {"round", 3},
                  {"duration", 60},
                  {"deadline", static_cast<double>(fixedNow) + 30000}}}}
        .dump();
}

// The most conditions per combatant that still fit 200 combatants in one publish body.
std::string largestBody() {
    // Starts at 24 conditions and drops one at a time until the body fits publishBodyBytes. At 0
    // it stops, even if the body is still too large.
    int conditions = 24;
    std::string text = body(200, conditions);
    while (text.size() > FraymarkPlayerViewHost::publishBodyBytes && conditions > 0) {
        text = body(200, --conditions);
    }
    return text;
}

std::string rollBody() {
    Json dice = Json::array();
    // Four d20 dice with two values each.
    for (int d = 0; d < 4; ++d) dice.push_back({{"sides", 20}, {"values", {17, 3}}});
    return Json{{"roll",
                 {{"id", "0123456789abcdef0123"},
                  {"title", "Longsword attack"},
                  {"total", 21},
                  {"dice", dice},
                  {"character", "Ann"},
                  {"outcome", "Hit"},
                  {"success", true}}}}
        .dump();
}

// Publishes and then rolls, and aborts unless both answer 200, so no benchmark times a host that
// refused its data. The host member is built before this constructor body runs.
struct Fixture {
    explicit Fixture(const std::string& publish) {
        if (host.publish(publish).status != 200) std::abort();
        if (host.receiveRoll(rollBody()).status != 200) std::abort();
    }
    FraymarkPlayerViewHost host{[] { return fixedNow; }};
};

// Runs after the timed loop, so the counters, the order's length and the written view's size, add
// nothing to the measure.
void report(benchmark::State& state, Fixture& f) {
    const Json view = f.host.view();
    state.counters["combatants"] = static_cast<double>(view["order"].size());
    state.counters["viewBytes"] = static_cast<double>(view.dump().size());
}

void BM_RenderAndFingerprint_20(benchmark::State& state) {
    Fixture f(body(20, 2));
    for (auto _ : state) benchmark::DoNotOptimize(f.host.view());
    report(state, f);
}

void BM_RenderAndFingerprint_Largest(benchmark::State& state) {
    Fixture f(largestBody());
    for (auto _ : state) benchmark::DoNotOptimize(f.host.view());
    report(state, f);
}

// What a device that is behind receives: the view and its reply bytes.
void BM_ChangedPollReply_20(benchmark::State& state) {
    Fixture f(body(20, 2));
    const Json request{{"since", 0}};
    for (auto _ : state) {
        auto answer = f.host.state(request);
        benchmark::DoNotOptimize(
            tolvane::FraymarkDeviceGuard::response(answer.status, answer.body));
    }
    report(state, f);
}

void BM_UnchangedPoll_20(benchmark::State& state) {
    Fixture f(body(20, 2));
    // Sending the current revision makes each poll find nothing new. After the loop, an answer
    // without "unchanged" marks the run as an error.
    const Json request{{"since", f.host.revision()}};
    for (auto _ : state) benchmark::DoNotOptimize(f.host.state(request));
    if (!f.host.state(request).body.contains("unchanged")) state.SkipWithError("not unchanged");
    report(state, f);
}

void BM_UnchangedPoll_Largest(benchmark::State& state) {
    Fixture f(largestBody());
    const Json request{{"since", f.host.revision()}};
    for (auto _ : state) benchmark::DoNotOptimize(f.host.state(request));
    if (!f.host.state(request).body.contains("unchanged")) state.SkipWithError("not unchanged");
    report(state, f);
}

// The unchanged poll as the device route sees it: the body parsed, answered and written.
void BM_UnchangedPollWithReply_Largest(benchmark::State& state) {
    Fixture f(largestBody());
    // The body text is built once; each round parses it before answering and writing the reply.
    const std::string body = "{\"since\":" + std::to_string(f.host.revision()) + "}";
    for (auto _ : state) {
        auto request = Json::parse(body);
        auto answer = f.host.state(request);
        benchmark::DoNotOptimize(
            tolvane::FraymarkDeviceGuard::response(answer.status, answer.body));
    }
    report(state, f);
}

BENCHMARK(BM_RenderAndFingerprint_20);
BENCHMARK(BM_RenderAndFingerprint_Largest);
BENCHMARK(BM_ChangedPollReply_20);
BENCHMARK(BM_UnchangedPoll_20);
BENCHMARK(BM_UnchangedPoll_Largest);
BENCHMARK(BM_UnchangedPollWithReply_Largest);

}  // namespace
