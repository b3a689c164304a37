/*
 * Caller tests shared by the handoff routes, each looking headers up by their lower-case name,
 * plus a path splitter. fromOstrel and fromPage exclude each other, since fromPage needs an origin
 * header and fromOstrel needs none. ownHost and pagePost are the checks the fight and voice routes
 * apply before reading a body.
 */
#include "handoff/handoff_caller.hpp"

#include "core/text.hpp"
#include "net/request_origin.hpp"

namespace tolvane::handoff {

namespace {

const std::string* header(const Headers& headers, const std::string& name) {
    auto found = headers.find(name);
    return found == headers.end() ? nullptr : &found->second;
}

}  // namespace

bool fromPage(const Headers& headers) {
    const auto* origin = header(headers, "origin");
    return origin && (*origin == "http://127.0.0.1:8766" || *origin == "http://localhost:8766");
}

bool ostrelMarked(const Headers& headers) {
    const auto* client = header(headers, "x-ostrel-client");
    return client && *client == "ostrel";
}

bool hasOrigin(const Headers& headers) {
    return header(headers, "origin") != nullptr;
}

bool fromOstrel(const Headers& headers) {
    return ostrelMarked(headers) && !hasOrigin(headers);
}

bool jsonContent(const Headers& headers) {
    const auto* type = header(headers, "content-type");
    return type && text::startsWith(text::asciiLower(*type), "application/json");
}

// Both the loopback flag and a Host from the program's own set are required. The Host is
// lower-cased before the lookup, so its case never matters.
bool ownHost(const Request& request) {
    const auto* host = header(request.headers, "host");
    return request.local && host && RequestOrigin::ownHosts().count(text::asciiLower(*host)) > 0;
}

bool pagePost(const Request& request) {
    return request.method == "POST" && RequestOrigin::pageRequest(request.headers, true) &&
           jsonContent(request.headers);
}

// For example, "abc//done/" gives "abc" and "done", and "" gives nothing. The views point into
// rest's storage, which must outlive them.
std::vector<std::string_view> pathPieces(std::string_view rest) {
    std::vector<std::string_view> out;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto piece = rest.substr(0, slash);
        if (!piece.empty()) out.push_back(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace tolvane::handoff
