// Any text through the party's name rule. Checks: a name has 1 to 80 characters, no C0
// control, DEL or other white space than single spaces between other characters, and the
// rule leaves it as it is.
#include <unicode/uchar.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/text.hpp"
#include "handoff/party_handoff.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // JSON strings hold valid UTF-8 only.
    const Json value =
        text::decodeUtf8Lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    auto name = FraymarkPartyHandoff::cleanName(&value);
    if (!name) return 0;
    const auto count = text::graphemeCount(*name);
    if (count < 1 || count > FraymarkPartyHandoff::maxNameLength) std::abort();
    if (name->front() == ' ' || name->back() == ' ') std::abort();
    char32_t previous = 0;
    for (std::size_t pos = 0; pos < name->size();) {
        const char32_t c = text::decodeAt(*name, pos);
        const auto type = u_charType(static_cast<UChar32>(c));
        const bool space =
            type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
        if (c <= 0x1F || c == 0x7F || (space && c != U' ')) std::abort();
        if (c == U' ' && previous == U' ') std::abort();
        previous = c;
    }
    const Json again = *name;
    if (FraymarkPartyHandoff::cleanName(&again) != name) std::abort();
    return 0;
}
