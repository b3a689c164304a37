// Arbitrary texts through the cleaner. Checks: the result never starts with a space, never
// holds two spaces in a row or any other separator, stays within the limit, and ends in a
// space only when the limit cut it there.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/text.hpp"
#include "net/device_guard.hpp"

using namespace tolvane;
using Guard = FraymarkDeviceGuard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::int64_t limit = static_cast<std::int64_t>(data[0] % 64) - 4;
    // JSON strings hold valid UTF-8 only.
    const Json value =
        text::decodeUtf8Lossy(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const std::string cleaned = Guard::cleanText(&value, limit);
    std::int64_t scalars = 0;
    char32_t previous = 0;
    for (std::size_t pos = 0; pos < cleaned.size();) {
        const char32_t c = text::decodeAt(cleaned, pos);
        const bool separator = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || Guard::isJSWhitespace(c);
        if (separator && c != U' ') std::abort();
        if (c == U' ' && (scalars == 0 || previous == U' ')) std::abort();
        previous = c;
        ++scalars;
    }
    if (scalars > std::max<std::int64_t>(limit, 0)) std::abort();
    if (previous == U' ' && scalars != limit) std::abort();
    if (!text::isValidUtf8(cleaned)) std::abort();
    return 0;
}
