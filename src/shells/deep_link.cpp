/*
 * Turns URL texts handed to the program into a DeepLink, and a DeepLink back into a page address.
 * Parsing checks the scheme and the percent-decoded host without regard to case, requires a UUID
 * as the second path component, and for library links requires a valid UUID in the first "library"
 * query item. deepLinkPage cuts the address at its first ? or # and appends the link's own query
 * or fragment.
 */
#include "shells/deep_link.hpp"

#include "core/text.hpp"
#include "core/url.hpp"
#include "core/uuid.hpp"

namespace tolvane::shells {

std::optional<DeepLink> parseDeepLink(const ShellConfig& config, std::string_view text) {
    if (config.links == LinkKind::none) return std::nullopt;
    const auto parts = url::split(text);
    if (!parts || text::asciiLower(parts->scheme) != config.linkScheme) return std::nullopt;
    if (!parts->host || text::asciiLower(url::percentDecode(*parts->host)) != config.linkHost)
        return std::nullopt;
    const auto pieces = url::pathComponents(parts->path);
    if (pieces.size() < 2 || !uuid::valid(pieces[1])) return std::nullopt;
    if (config.links == LinkKind::item) return DeepLink{text::asciiLower(pieces[1]), std::nullopt};
    // The first "library" item decides, even when a later one would do.
    if (!parts->query) return std::nullopt;
    const auto library = url::firstValue(url::queryItems(*parts->query), "library");
    if (!library || !uuid::valid(*library)) return std::nullopt;
    return DeepLink{pieces[1], *library};
}

std::string deepLinkPage(std::string_view address, const DeepLink& link) {
    std::string page(address.substr(0, address.find_first_of("?#")));
    if (link.library) return page + "?library=" + *link.library + "#record=" + link.id;
    return page + "?item=" + link.id;
}

}  // namespace tolvane::shells
