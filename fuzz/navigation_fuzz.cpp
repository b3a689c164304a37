// Arbitrary URLs and flags through the shells' navigation policy and the rules page reader.
// The first byte holds the flags and the program. Checks: only the own origin is allowed,
// only the own origin or a blob is downloaded, the browser gets only clicked web links, the
// rules document opens only for the own rules route, and a page number reads back as itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/url.hpp"
#include "shells/navigation_policy.hpp"

using namespace tolvane;
using namespace tolvane::shells;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    const ShellConfig configs[] = {ShellConfig::mirelot(), ShellConfig::pellucar(),
                                   ShellConfig::lyrrow()};
    const auto& config = configs[(flags >> 4) % 3];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    NavigationAction action;
    if (!(flags & 8)) action.url = text;
    action.download = flags & 1;
    action.hasTargetFrame = flags & 2;
    action.linkActivated = flags & 4;
    const auto outcome = decideNavigation(
        config, action, (flags & 64) ? std::optional<std::filesystem::path>("/res") : std::nullopt);

    const bool local = action.url && isLocal(config, *action.url);
    const auto parts = action.url ? url::split(*action.url) : std::nullopt;
    const std::string scheme = parts ? parts->scheme : "";
    if (outcome.decision == NavigationDecision::allow && !local) std::abort();
    if (outcome.decision == NavigationDecision::download && !(local || scheme == "blob"))
        std::abort();
    if (outcome.openInBrowser &&
        (!action.linkActivated || (scheme != "http" && scheme != "https") ||
         outcome.decision != NavigationDecision::cancel))
        std::abort();
    if ((outcome.openRules || outcome.openWithDefaultApplication) &&
        (!local || !parts || url::percentDecode(parts->path) != rulesPath ||
         outcome.decision != NavigationDecision::cancel))
        std::abort();

    if (const auto page = readPageNumber(text)) {
        std::string canonical = text;
        if (!canonical.empty() && canonical[0] == '+') canonical.erase(0, 1);
        if (std::stoll(canonical) != *page) std::abort();
    }
    return 0;
}
