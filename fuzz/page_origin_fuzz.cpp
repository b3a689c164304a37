// Arbitrary addresses through the page-origin reader that the windowed program's script
// messages, window.open and media requests are judged by. Checks: a port, when there is one,
// is a real port, and the host is never empty.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/app_rules.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view url(reinterpret_cast<const char*>(data), size);
    if (auto origin = pageOrigin(url)) {
        if (origin->host.empty()) std::abort();
        if (origin->port && (*origin->port < 0 || *origin->port > 65535)) std::abort();
    }
    AppRules::messageAccepted(true, url);
    AppRules::windowOpenAllowed(url);
    AppRules::mediaDecision(url, true, true, true, false);
    return 0;
}
