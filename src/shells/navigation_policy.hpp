#pragma once
// What a shell's web view may do with a navigation its page starts: load it (own origin
// only), download it (own origin or a blob), or refuse it, handing a clicked web link to the
// browser. The page's rules reference opens the rules document instead.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shells/shell_config.hpp"

namespace tolvane::shells {

struct NavigationAction {
    std::optional<std::string> url;
    bool download = false;       // asked to be carried out as a download
    bool hasTargetFrame = true;  // false for an action that would open a new window
    bool linkActivated = false;  // a click on a link
};

enum class NavigationDecision { cancel, allow, download };

struct RulesDocument {
    std::filesystem::path file;
    std::string title;
    std::optional<std::int64_t> page;
    bool operator==(const RulesDocument&) const = default;
};

struct NavigationOutcome {
    NavigationDecision decision = NavigationDecision::cancel;
    std::optional<std::string> openInBrowser;
    std::optional<std::filesystem::path> openWithDefaultApplication;
    std::optional<RulesDocument> openRules;
};

inline constexpr std::string_view rulesPath = "/api/srd/source.pdf";

// "http", "127.0.0.1" and an explicit port equal to the program's own, exactly.
bool isLocal(const ShellConfig& config, std::string_view url);

NavigationOutcome decideNavigation(const ShellConfig& config, const NavigationAction& action,
                                   const std::optional<std::filesystem::path>& resources);

// A decimal integer with an optional sign and nothing else, within 64 bits.
std::optional<std::int64_t> readPageNumber(std::string_view text);

// The document's page index for a page number counted from 1, when it lies in the document.
std::optional<int> pageIndex(std::optional<std::int64_t> page, int pageCount);

}  // namespace tolvane::shells
