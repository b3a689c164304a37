// The cost of framing and parsing one request as it arrives in reads of 8192 bytes.
#include <benchmark/benchmark.h>

#include "net/request_parser.hpp"

using namespace tolvane;

static void BM_FrameAndParse(benchmark::State& state) {
    // A head whose Content-Length equals the argument, followed by that many body bytes; the
    // arguments run from no body up to 10 MB.
    std::string request =
        "POST /mobile/state HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(state.range(0)) + "\r\n\r\n" +
        std::string(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        // A new parser each round, so every round frames the whole request from the start.
        RequestParser parser(true);
        for (std::size_t at = 0; at < request.size(); at += 8192) {
            // Reads continue while feed returns body or the parser's state is still head; any
            // other outcome stops them for this round.
            if (parser.feed(std::string_view(request).substr(at, 8192)) !=
                    RequestParser::State::body &&
                parser.state() != RequestParser::State::head)
                break;
        }
        benchmark::DoNotOptimize(parser.request());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(request.size()));
}
BENCHMARK(BM_FrameAndParse)->Arg(0)->Arg(4096)->Arg(1 << 20)->Arg(10'000'000);
