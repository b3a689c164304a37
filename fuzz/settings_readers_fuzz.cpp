// The dataset-id, UUID and ISO 8601 readers on arbitrary text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/iso8601.hpp"
#include "core/uuid.hpp"
#include "settings_link/settings_owner.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (uuid::valid(text) && text.size() != 36) std::abort();
    if (auto id = FraymarkSettingsOwner::readDatasetId(text)) {
        if (!uuid::valid(*id) || text.find(*id) == std::string_view::npos) std::abort();
    }
    if (auto seconds = iso8601::read(text)) {
        // What was read writes back in UTC and reads as the same moment.
        if (iso8601::read(iso8601::write(*seconds)) != seconds) std::abort();
    }
    if (FraymarkSettingsOwner::releaseVersion(text) &&
        text.find_first_not_of("0123456789.") != std::string_view::npos) {
        std::abort();
    }
    return 0;
}
