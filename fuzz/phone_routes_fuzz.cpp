// Arbitrary requests at the phone session host: the first byte picks the listener and moves
// the clock, then come the method, the path and header lines ("name: value", lower-case names)
// each ending in a line feed, an empty line, and the body. The code is always "123456" and one
// phone is paired with the token "00000000-0000-4000-8000-000000000000", so that seeds reach
// every route. Every answer is a phone answer, and the state always writes and reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "phone_fuzz_host.hpp"

namespace {

using namespace tolvane;

std::string_view line(std::string_view& rest) {
    auto end = rest.find('\n');
    std::string_view out = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzing::PhoneFuzzHost fixture;
    if (size < 1) return 0;
    fixture.now += static_cast<std::int64_t>(data[0] >> 1) * 1000;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    Request request;
    request.local = data[0] & 1;
    request.method = line(rest);
    request.path = line(rest);
    for (std::string_view header = line(rest); !header.empty(); header = line(rest)) {
        auto colon = header.find(": ");
        if (colon == std::string_view::npos) continue;
        request.headers[std::string(header.substr(0, colon))] = header.substr(colon + 2);
    }
    request.body = rest;

    auto answer = fixture.answer(request);
    const bool ours = request.path.rfind("/mobile/", 0) == 0;
    if (answer.has_value() != ours) std::abort();
    if (answer) {
        static const int statuses[] = {200, 400, 401, 403, 404, 409};
        bool known = false;
        for (int s : statuses) known |= answer->status == s;
        if (!known || !answer->body.is_object()) std::abort();
    }
    fixture.checkState();
    return 0;
}
