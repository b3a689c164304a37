// Arbitrary bytes as the grant file: whatever is accepted writes back to a file that reads as
// the same grant.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings_link/settings_grants.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::int64_t now = 1769860800000;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto grant = FraymarkSettingsGrants::parseFile(bytes, now);
    if (!grant) return 0;
    if (grant->expiresAt * 1000 <= now) std::abort();
    auto again = FraymarkSettingsGrants::parseFile(FraymarkSettingsGrants::fileBytes(*grant), now);
    if (!again || !(*again == *grant)) std::abort();
    return 0;
}
