// Arbitrary text as a link to Tolvane Mirelot and Tolvane Pellucar. Checks: a link that is
// taken names valid UUIDs (Pellucar's in lower case), and the page it opens is the
// program's own address with exactly those ids in its query and fragment.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.hpp"
#include "core/url.hpp"
#include "core/uuid.hpp"
#include "shells/deep_link.hpp"
#include "shells/navigation_policy.hpp"

using namespace tolvane;
using namespace tolvane::shells;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& config : {ShellConfig::mirelot(), ShellConfig::pellucar()}) {
        const auto link = parseDeepLink(config, text);
        if (!link) continue;
        if (!uuid::valid(link->id)) std::abort();
        const auto page = deepLinkPage(config.address, *link);
        if (!isLocal(config, page)) std::abort();
        const auto parts = url::split(page);
        if (!parts || !parts->query) std::abort();
        const auto items = url::queryItems(*parts->query);
        if (link->library) {
            if (!uuid::valid(*link->library)) std::abort();
            if (url::firstValue(items, "library") != link->library) std::abort();
            if (parts->fragment != "record=" + link->id) std::abort();
        } else {
            if (link->id != text::asciiLower(link->id)) std::abort();
            if (url::firstValue(items, "item") != link->id || parts->fragment) std::abort();
        }
    }
    return 0;
}
