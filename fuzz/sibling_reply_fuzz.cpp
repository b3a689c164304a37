// Arbitrary replies from Ostrel and from a voice server: the first two bytes give the status,
// the third how the exchange ended, the rest is the body. Checks: the page only ever gets a
// status of the two mappings' tables, and an error text of at most 300 characters in valid
// UTF-8.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "core/text.hpp"
#include "handoff/fight_handoff.hpp"
#include "handoff/lyrrow_relay.hpp"

using namespace tolvane;

namespace {

void check(const Answer& answer, const std::set<int>& statuses) {
    if (!statuses.count(answer.status) || !answer.body.is_object()) std::abort();
    if (auto error = json::string(answer.body, "error")) {
        if (!text::isValidUtf8(*error) || text::graphemeCount(*error) > 300) std::abort();
    }
    if (json::write(answer.body) == "{}") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    HttpReply reply;
    reply.status = (data[0] << 8 | data[1]) % 1000;
    switch (data[2] % 4) {
        case 0:
            break;
        case 1:
            reply.oversized = true;
            break;
        case 2:
            reply.failure = HttpReply::Failure::refused;
            break;
        default:
            reply.failure = HttpReply::Failure::timedOut;
            break;
    }
    if (!reply.answered()) reply.status = 0;
    reply.body.assign(reinterpret_cast<const char*>(data) + 3, size - 3);
    check(FraymarkFightHandoff::replyAnswer(reply), {200, 400, 409, 413, 502, 503});
    check(FraymarkLyrrowRelay::forwardAnswer(reply), {200, 400, 402, 403, 409, 413, 502, 503});
    return 0;
}
