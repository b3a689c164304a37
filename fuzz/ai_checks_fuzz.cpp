// Arbitrary text through the link's token and Base64 checks and the transcript cleaner.
// Checks: an accepted token or recording holds only its alphabet (so no line break can reach
// a header), and a cleaned transcript is valid UTF-8 without control or format characters,
// trimmed, of at most 500 characters.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.hpp"
#include "settings_link/ai_link.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto onlyPrintableAscii = [](std::string_view s) {
        for (char c : s) {
            if (c <= 0x20 || c >= 0x7F) return false;
        }
        return true;
    };
    if (FraymarkAILink::validToken(input) && (!onlyPrintableAscii(input) || input.size() < 45)) {
        std::abort();
    }
    if (FraymarkAILink::validBase64(input) && (!onlyPrintableAscii(input) || input.size() % 4)) {
        std::abort();
    }
    std::string clean = FraymarkAILink::cleanTranscript(input);
    if (!text::isValidUtf8(clean) || text::hasControlCharacter(clean)) std::abort();
    if (text::graphemeCount(clean) > FraymarkAILink::transcriptMaxCharacters) std::abort();
    if (text::trimSpacesAndNewlines(clean).size() != clean.size() &&
        text::graphemeCount(clean) < FraymarkAILink::transcriptMaxCharacters) {
        std::abort();
    }
    return 0;
}
