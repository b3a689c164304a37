// Arbitrary bytes as a voice server's voice list and as the page's line to read. Checks: kept
// voices are at most 200, each a plain name of at most 60 characters; a line that passes is
// trimmed, plain and at most 300 characters.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.hpp"
#include "handoff/lyrrow_relay.hpp"

using namespace tolvane;
using Relay = FraymarkLyrrowRelay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto probe = Relay::probe("http://127.0.0.1:3211", bytes)) {
        if (probe->voices.size() > Relay::maxVoices) std::abort();
        if (!probe->ready && !probe->voices.empty()) std::abort();
        for (const auto& name : probe->voices) {
            if (!Relay::plainText(name, Relay::maxVoiceName)) std::abort();
        }
    }
    if (auto input = Relay::speakInput(bytes)) {
        const auto& [line, voice] = *input;
        if (text::trimSpaces(line) != line || !Relay::plainText(line, Relay::maxText)) std::abort();
        if (!Relay::plainText(voice, Relay::maxVoiceName)) std::abort();
    }
    return 0;
}
