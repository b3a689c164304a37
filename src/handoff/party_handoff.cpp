#include "handoff/party_handoff.hpp"

#include "core/text.hpp"

namespace tolvane {

bool FraymarkPartyHandoff::isPortraitDataURL(std::string_view text) {
    constexpr std::string_view scheme = "data:image/";
    constexpr std::string_view encoding = ";base64,";
    if (!text::startsWith(text, scheme)) return false;
    text.remove_prefix(scheme.size());
    bool typed = false;
    for (std::string_view type : {"png", "jpeg", "webp"}) {
        if (text::startsWith(text, type) && text::startsWith(text.substr(type.size()), encoding)) {
            text.remove_prefix(type.size() + encoding.size());
            typed = true;
            break;
        }
    }
    if (!typed) return false;
    std::size_t padding = 0;
    while (padding < text.size() && padding < 3 && text[text.size() - 1 - padding] == '=')
        ++padding;
    if (padding > 2) return false;
    text.remove_suffix(padding);
    if (text.empty()) return false;
    for (char c : text) {
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!base64) return false;
    }
    return true;
}

std::optional<std::string> FraymarkPartyHandoff::cleanPortrait(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    // A data URL that passes is ASCII without line breaks, so its length in characters is its
    // length in bytes; anything longer in bytes fails one test or the other.
    if (text.size() > maxPortraitLength || !isPortraitDataURL(text)) return std::nullopt;
    return text;
}

}  // namespace tolvane
