// Arbitrary bytes, in arbitrary chunks, through the framing scanner and the request parser.
// Checks: the scanner agrees with the whole-buffer verdict at every step, a complete request
// parses without reading past the buffer, and its body is exactly the declared length.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/request_framing.hpp"
#include "server/local_server.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t step = 1 + data[0] % 64;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    FraymarkRequestFraming::Scanner scanner;
    for (std::size_t end = std::min(step, bytes.size());;
         end = std::min(end + step, bytes.size())) {
        auto prefix = bytes.substr(0, end);
        auto verdict = scanner.scan(prefix);
        if (verdict.outcome != FraymarkRequestFraming::decide(prefix)) std::abort();
        if (verdict.outcome == FraymarkRequestFraming::Outcome::complete) {
            auto request = parseRequest(prefix, verdict.bodyStart, verdict.declaredLength, true);
            if (request && request->body.size() != verdict.declaredLength) std::abort();
            break;
        }
        if (verdict.outcome == FraymarkRequestFraming::Outcome::refuse || end == bytes.size())
            break;
    }
    return 0;
}
