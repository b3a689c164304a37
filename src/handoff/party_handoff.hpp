#pragma once
// Parties of characters handed over by the campaign-history program.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tolvane {

class FraymarkPartyHandoff {
  public:
    static constexpr std::size_t maxPortraitLength = 24000;

    // The text unchanged when it is a png, jpeg or webp base64 data URL of at most
    // `maxPortraitLength` characters; nothing otherwise.
    static std::optional<std::string> cleanPortrait(const Json* value);
    // The same test on bytes: the whole text, nothing before or after, NUL included.
    static bool isPortraitDataURL(std::string_view text);
};

}  // namespace tolvane
