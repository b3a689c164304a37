#pragma once
// Links that other programs hand to Tolvane Mirelot (a record of a library) and Tolvane
// Pellucar (an item), and the page addresses they open.
#include <optional>
#include <string>
#include <string_view>

#include "shells/shell_config.hpp"

namespace tolvane::shells {

struct DeepLink {
    std::string id;                      // the record's or the item's UUID
    std::optional<std::string> library;  // a record's library UUID
    bool operator==(const DeepLink&) const = default;
};

// The link a URL text makes for the program, or nothing for anything else (skipped
// silently). Mirelot's ids stand as written; Pellucar's item id is lower-cased.
std::optional<DeepLink> parseDeepLink(const ShellConfig& config, std::string_view text);

// "<address>?library=<library>#record=<id>" or "<address>?item=<id>", any query or fragment
// of the address replaced.
std::string deepLinkPage(std::string_view address, const DeepLink& link);

}  // namespace tolvane::shells
