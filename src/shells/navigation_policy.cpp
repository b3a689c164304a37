/*
 * Decides what a shell's web view does with a navigation. decideNavigation splits the URL, asks
 * isLocal whether it is the program's own origin, and takes the first case that applies: the rules
 * path opens a rules document, a local or blob download is downloaded, a local load is allowed,
 * and anything else is cancelled. An activated http or https link is also handed to the browser.
 * mirelotRules and readPageNumber turn the query and fragment into the document and page to show.
 */
#include "shells/navigation_policy.hpp"

#include <charconv>

#include "core/url.hpp"

namespace tolvane::shells {

namespace {

constexpr const char* rules51 = "suite/docs/rules/dnd-5.1/SRD_CC_v5.1.pdf";
constexpr const char* rules521 = "suite/docs/rules/dnd-5.5e/SRD_CC_v5.2.1.pdf";

// Only the first ruleset item counts: exactly srd-5.1 picks 5.1, and any other value keeps 5.2.1.
// With ?ruleset=srd-5.1#page=7 the result is 5.1 at page 7. With ?page=x#page=7 the page text is
// x, which reads as no page.
RulesDocument mirelotRules(const ShellConfig& config, const url::Parts& parts,
                           const std::filesystem::path& resources) {
    const auto items = parts.query ? url::queryItems(*parts.query) : std::vector<url::QueryItem>{};
    RulesDocument document{resources / rules521, config.name + ": SRD 5.2.1 (D&D 5.5E)",
                           std::nullopt};
    for (const auto& item : items) {
        if (item.name != "ruleset") continue;
        if (item.value == "srd-5.1")
            document = {resources / rules51, config.name + ": SRD 5.1 (D&D 5E)", std::nullopt};
        break;
    }
    // The query's page wins, even when it does not read as a number.
    std::optional<std::string> pageText;
    for (const auto& item : items) {
        if (item.name != "page") continue;
        pageText = item.value;
        break;
    }
    if (!pageText && parts.fragment) {
        const auto fragment = url::percentDecode(*parts.fragment);
        if (fragment.rfind("page=", 0) == 0) pageText = fragment.substr(5);
    }
    if (pageText) document.page = readPageNumber(*pageText);
    return document;
}

}  // namespace

bool isLocal(const ShellConfig& config, std::string_view text) {
    const auto parts = url::split(text);
    if (!parts || parts->scheme != "http" || parts->host != "127.0.0.1") return false;
    // A port of at most five characters always fits in an int, so stoi never sees a longer one.
    if (!parts->port || parts->port->empty() || parts->port->size() > 5) return false;
    return std::stoi(*parts->port) == config.port;
}

NavigationOutcome decideNavigation(const ShellConfig& config, const NavigationAction& action,
                                   const std::optional<std::filesystem::path>& resources) {
    NavigationOutcome outcome;
    if (!action.url) return outcome;
    const auto& text = *action.url;
    const auto parts = url::split(text);
    const bool local = isLocal(config, text);

    // parts is set here, because isLocal is true only when url::split succeeded.
    if (local && config.rules != RulesRoute::none && resources &&
        url::percentDecode(parts->path) == rulesPath) {
        if (config.rules == RulesRoute::defaultApplication)
            outcome.openWithDefaultApplication = *resources / rules521;
        else
            outcome.openRules = mirelotRules(config, *parts, *resources);
        return outcome;
    }
    const std::string scheme = parts ? parts->scheme : "";
    if (action.download && (local || scheme == "blob")) {
        outcome.decision = NavigationDecision::download;
        return outcome;
    }
    if (!action.download && local && (action.hasTargetFrame || !config.localNeedsTargetFrame)) {
        outcome.decision = NavigationDecision::allow;
        return outcome;
    }
    if ((scheme == "https" || scheme == "http") && action.linkActivated)
        outcome.openInBrowser = text;
    return outcome;
}

// from_chars takes no plus sign, so a leading + is dropped first. The digit check keeps "+-5" from
// reading as -5. The whole text must be used, so "12a" gives no page, and so does a value outside
// 64 bits.
std::optional<std::int64_t> readPageNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Page 1 maps to index 0. With 10 pages, page 10 gives index 9, and pages 0 or 11 give nothing.
std::optional<int> pageIndex(std::optional<std::int64_t> page, int pageCount) {
    if (!page || *page < 1 || *page > pageCount) return std::nullopt;
    return static_cast<int>(*page - 1);
}

}  // namespace tolvane::shells
