/*
 * Classifies requests by their headers alone. The own host and origin sets are built once, on
 * first use. fromOtherPage judges the fetch-site and origin headers, and pageRequest builds on it
 * by adding the page's marker header and, for state changes, an origin.
 */
#include "net/request_origin.hpp"

#include "core/text.hpp"

namespace tolvane {

const std::set<std::string>& RequestOrigin::ownHosts() {
    static const std::set<std::string> hosts{"127.0.0.1:8766", "localhost:8766"};
    return hosts;
}

const std::set<std::string>& RequestOrigin::ownOrigins() {
    static const std::set<std::string> origins{"http://127.0.0.1:8766", "http://localhost:8766"};
    return origins;
}

bool RequestOrigin::fromOtherPage(const Headers& headers) {
    if (auto site = headers.find("sec-fetch-site"); site != headers.end()) {
        // Values are compared in lower case, so "Cross-Site" counts too; "same-origin", "none" and
        // unknown values fall through to the origin check.
        std::string value = text::asciiLower(site->second);
        if (value == "cross-site" || value == "same-site") return true;
    }
    auto origin = headers.find("origin");
    return origin != headers.end() && ownOrigins().count(text::asciiLower(origin->second)) == 0;
}

bool RequestOrigin::pageRequest(const Headers& headers, bool post) {
    if (headers.empty()) return false;
    auto mark = headers.find("x-tolvane-fraymark");
    if (mark == headers.end() || mark->second != "1") return false;
    // Past this check, any origin header present is one of ownOrigins, so its mere presence below
    // proves the own page.
    if (fromOtherPage(headers)) return false;
    // An own origin proves the page; without one only reading is allowed.
    return headers.count("origin") > 0 || !post;
}

bool RequestOrigin::hostRefused(std::string_view path, const Headers& headers) {
    if (!text::startsWith(path, "/api/") && !text::startsWith(path, "/mobile/")) return false;
    auto host = headers.find("host");
    // A missing Host becomes the empty string, which matches no own host, so such a request is
    // refused.
    std::string value = host == headers.end() ? std::string() : text::asciiLower(host->second);
    return RequestOrigin::ownHosts().count(value) == 0;
}

}  // namespace tolvane
