// The phone session file as read at start: arbitrary bytes never crash the reader, and a state
// that was read writes and reads back as itself, also after its plain tokens are converted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "phone/phone_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tolvane::PhoneState;
    auto state = PhoneState::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!state) return 0;
    for (int round = 0; round < 2; ++round) {
        auto again = PhoneState::decode(state->encode());
        if (!again || !(*again == *state)) std::abort();
        state->convertPlainTokens();
    }
    return 0;
}
