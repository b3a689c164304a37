// What the character and portrait application answers, read as a token reply and as a relay
// reply: arbitrary statuses and bytes. The first two bytes are the status, the third says
// whether the reply was cut at its cap, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/http_client.hpp"
#include "core/text.hpp"
#include "phone/phone_session_host.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    HttpReply reply;
    reply.status = (data[0] << 8 | data[1]) % 1000;
    reply.oversized = data[2] & 1;
    if (data[2] & 2) reply.failure = HttpReply::Failure::timedOut;
    reply.body.assign(reinterpret_cast<const char*>(data) + 3, size - 3);

    if (auto token = PhoneSessionHost::tokenFrom(reply)) {
        if (reply.status != 200 || reply.oversized || !reply.answered()) std::abort();
        const std::size_t length = text::graphemeCount(*token);
        if (length < 32 || length > 256) std::abort();
        for (unsigned char c : *token) {
            if (c < 0x20 || c == 0x7F) std::abort();
        }
    }
    if (auto answer = PhoneSessionHost::relayAnswer(reply)) {
        if (answer->first != reply.status || reply.oversized || !reply.answered()) std::abort();
        if (json::parse(json::write(answer->second)) != answer->second) std::abort();
    }
    return 0;
}
