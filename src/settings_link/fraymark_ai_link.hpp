#pragma once
// Where a request to the loopback server comes from: the program's own page, another program
// of the suite, or a page in some browser on this computer.
#include <set>
#include <string>

#include "net/handler.hpp"

namespace tolvane {

class FraymarkAILink {
public:
    // Host values under which the program's own loopback server is addressed.
    static const std::set<std::string>& ownHosts();
    // Origin values of the program's own page.
    static const std::set<std::string>& ownOrigins();
    // Whether the request was sent by the program's own page; `post` says that the request
    // changes state and must prove its origin.
    static bool pageRequest(const Headers& headers, bool post);
};

}  // namespace tolvane
