// The party list at its largest: 50 waiting requests of 12 characters, each with a portrait
// of 24000 characters (about 14 MB of answer), beside writing the same prebuilt value.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <string>

#include "handoff/party_handoff.hpp"

using namespace tolvane;

namespace {

std::string uuid(std::uint64_t n) {
    static const char* digits = "0123456789abcdef";
    std::string tail(12, '0');
    for (int i = 11; i >= 0 && n; --i, n >>= 4) tail[static_cast<std::size_t>(i)] = digits[n & 15];
    return "00000000-0000-4000-8000-" + tail;
}

// Base64-like text with its share of "/" and "+".
std::string picture(int seed) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "data:image/png;base64,";
    std::uint32_t state = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
    while (out.size() < FraymarkPartyHandoff::maxPortraitLength) {
        state = state * 1664525u + 1013904223u;
        out.push_back(alphabet[state >> 26]);
    }
    return out;
}

FraymarkPartyHandoff& fullParty() {
    static FraymarkPartyHandoff party;
    static const bool filled = [] {
        for (int r = 0; r < 50; ++r) {
            Json characters = Json::array();
            for (int c = 0; c < 12; ++c)
                characters.push_back({{"dravellCharacterId", "c" + std::to_string(c)},
                                      {"name", "Character " + std::to_string(c)},
                                      {"portrait", picture(r * 12 + c)}});
            Request create;
            create.method = "POST";
            create.path = "/api/adventure/party";
            create.headers = {{"x-ostrel-client", "ostrel"}, {"content-type", "application/json"}};
            create.body = json::write(Json{{"operationId", uuid(static_cast<std::uint64_t>(r) + 1)},
                                           {"characters", characters}});
            auto answer = party.handle(create);
            if (!answer || answer->status != 202) return false;
        }
        return true;
    }();
    (void)filled;
    return party;
}

Request listRequest() {
    Request list;
    list.method = "GET";
    list.path = "/api/adventure/party";
    list.headers = {{"origin", "http://127.0.0.1:8766"}};
    return list;
}

long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return 0;
}

// Resets the peak resident size to the current one.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// What the router does for the list (the handler's answer, then its bytes) against writing
// the same value prebuilt, both timed in each round after one round of warming up; "ratio" is
// the list's time over the writing's (the goal is at most 1.5).
void BM_PartyListAgainstWrite(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto& party = fullParty();
    const Request list = listRequest();
    const Json prebuilt = party.handle(list)->body;
    auto answer = [&] { return json::write(party.handle(list)->body); };
    std::size_t bytes = answer().size();
    benchmark::DoNotOptimize(json::write(prebuilt));
    double listSeconds = 0, writeSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(answer());
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(json::write(prebuilt));
        const auto t2 = Clock::now();
        listSeconds += std::chrono::duration<double>(t1 - t0).count();
        writeSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["list_ms"] = listSeconds * 1e3 / rounds;
    state.counters["write_ms"] = writeSeconds * 1e3 / rounds;
    state.counters["ratio"] = listSeconds / writeSeconds;
}
BENCHMARK(BM_PartyListAgainstWrite)->Unit(benchmark::kMillisecond);

// The peak resident memory that answering the list adds, against the answer's size.
void BM_PartyListPeakMemory(benchmark::State& state) {
    auto& party = fullParty();
    const Request list = listRequest();
    for (auto _ : state) {
        // Memory freed by earlier runs goes back to the system first.
        malloc_trim(0);
        const long before = statusKiB("VmRSS");
        resetPeak();
        std::size_t bytes = 0;
        {
            auto answer = party.handle(list);
            const std::string written = json::write(answer->body);
            bytes = written.size();
            benchmark::DoNotOptimize(written.data());
        }
        const double peak = static_cast<double>(statusKiB("VmHWM") - before) * 1024.0;
        state.counters["peak_over_answer"] = peak / static_cast<double>(bytes);
    }
}
BENCHMARK(BM_PartyListPeakMemory)->Iterations(1);

}  // namespace
