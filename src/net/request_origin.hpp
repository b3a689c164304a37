#pragma once
// Where a request to the loopback server comes from: the program's own page, another program
// of the suite, or a page in some browser on this computer. Every component that must tell
// them apart asks these rules.
#include <set>
#include <string>
#include <string_view>

#include "net/handler.hpp"

namespace tolvane {

struct RequestOrigin {
    // Host values under which the program's own loopback server is addressed.
    static const std::set<std::string>& ownHosts();
    // Origin values of the program's own page.
    static const std::set<std::string>& ownOrigins();
    // Whether the request was sent by the program's own page; `post` says that the request
    // changes state and must prove its origin.
    static bool pageRequest(const Headers& headers, bool post);
    // Whether a web page of another origin sent the request: "sec-fetch-site" says
    // "cross-site" or "same-site", or an "origin" is present and not one of the program's own.
    // (A page on another local port can send a POST with the right Host without reading the
    // answer.) Requests without these headers, such as the suite's own programs, are not.
    static bool fromOtherPage(const Headers& headers);
    // True for an "/api/" or "/mobile/" request whose Host is not the program's own.
    static bool hostRefused(std::string_view path, const Headers& headers);
};

}  // namespace tolvane
