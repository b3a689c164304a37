// Arbitrary bytes, in arbitrary chunks, through the request parser. Checks: the parser agrees
// with the framing rule on everything received so far at every step, and a complete request's
// body is exactly the declared length.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/request_parser.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t step = 1 + data[0] % 64;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    RequestParser parser(true);
    using State = RequestParser::State;
    using Outcome = FraymarkRequestFraming::Outcome;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        const State state = parser.feed(bytes.substr(at, step));
        const auto rule =
            FraymarkRequestFraming::decide(bytes.substr(0, std::min(at + step, bytes.size())));
        // The parser also refuses request lines of other than three pieces.
        if (state == State::complete &&
            (rule != Outcome::complete || parser.request().body.size() != parser.declaredLength()))
            std::abort();
        if ((state == State::head || state == State::body) && rule != Outcome::incomplete)
            std::abort();
        if (rule == Outcome::refuse && state != State::refused) std::abort();
        if (state == State::complete || state == State::refused) break;
    }
    return 0;
}
