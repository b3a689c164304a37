// A voice entry's own work on the link (size check, parse, Base64 check, broker body and its
// serialisation, answer mapping) beside one core JSON parse of the same body.
#include <benchmark/benchmark.h>

#include "core/json.hpp"
#include "settings_link/ai_link.hpp"

namespace tolvane {
namespace {

// Built on first use and shared by both benchmarks: an "audio" string of 175000 copies of a
// four-character group, 700000 characters in all, so neither timed loop pays for building it.
const std::string& voiceBody() {
    static const std::string body = R"({"audio":")" + [] {
        std::string audio;
        for (int i = 0; i < 175000; ++i) audio += "QU/D";
        return audio;
    }() + "\"}";
    return body;
}

void ParseVoiceBody(benchmark::State& state) {
    // The yardstick is one core JSON parse of the same body, with bytes processed set so that its
    // rate lines up with the voice entry's.
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(voiceBody()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(voiceBody().size()));
}
BENCHMARK(ParseVoiceBody)->Unit(benchmark::kMillisecond);

void VoiceEntryOwnWork(benchmark::State& state) {
    // Settings answers at once; the clock stands still, so the access stays cached.
    HttpTransport transport = [](HttpExchange exchange, HttpCompletion completion) {
        HttpReply reply;
        reply.status = 200;
        reply.body = exchange.url.ends_with("/status") ? R"({"configured":true})"
                                                       : R"({"result":{"text":"words"}})";
        // Keeps the serialised broker body live, so building it is not optimised out of the
        // measure.
        benchmark::DoNotOptimize(exchange.body.data());
        completion(std::move(reply));
    };
    auto link = FraymarkAILink::create("http://127.0.0.1:3220", transport, [] { return 0; });
    const Headers settings{{"host", "127.0.0.1:8766"},
                           {"x-tolvane-settings-protocol", "1"},
                           {"x-tolvane-settings-installation", "bench"}};
    // Links once before timing, with an app id and a token of "tsa1." followed by 40 characters;
    // the answer is dropped.
    link->handle({"POST",
                  "/api/settings/ai/link",
                  settings,
                  {},
                  R"({"appId":"fraymark","token":"tsa1.)" + std::string(40, 'b') + "\"}",
                  true},
                 [](Answer) {});
    Request request{"POST",
                    "/api/ai/voice-entry",
                    {{"host", "127.0.0.1:8766"},
                     {"x-tolvane-fraymark", "1"},
                     {"origin", "http://127.0.0.1:8766"},
                     {"content-type", "application/json"}},
                    {},
                    voiceBody(),
                    true};
    // The request is built once above. The status stays 0 unless the answer arrives inside handle,
    // and anything but 200 marks the run as an error rather than timing a refusal.
    for (auto _ : state) {
        int status = 0;
        link->handle(request, [&status](Answer answer) { status = answer.status; });
        if (status != 200) state.SkipWithError("not relayed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(voiceBody().size()));
}
BENCHMARK(VoiceEntryOwnWork)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvane
