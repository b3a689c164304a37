// The cost of framing and parsing one request as it arrives in reads of 8192 bytes.
#include <benchmark/benchmark.h>

#include "net/request_framing.hpp"
#include "server/local_server.hpp"

using namespace tolvane;

static void BM_FrameAndParse(benchmark::State& state) {
    std::string request = "POST /mobile/state HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(state.range(0)) + "\r\n\r\n" +
                          std::string(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        FraymarkRequestFraming::Scanner scanner;
        FraymarkRequestFraming::Verdict v;
        for (std::size_t end = 8192;; end += 8192) {
            v = scanner.scan(std::string_view(request).substr(0, std::min(end, request.size())));
            if (v.outcome != FraymarkRequestFraming::Outcome::incomplete || end >= request.size())
                break;
        }
        auto parsed = parseRequest(request, v.bodyStart, v.declaredLength, true);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(request.size()));
}
BENCHMARK(BM_FrameAndParse)->Arg(0)->Arg(4096)->Arg(1 << 20)->Arg(10'000'000);
