#pragma once
// The AI link's place in the route chain; for now only the request-origin rules it answers by.
#include <set>
#include <string>

#include "net/request_origin.hpp"

namespace tolvane {

class FraymarkAILink {
  public:
    static const std::set<std::string>& ownHosts() { return RequestOrigin::ownHosts(); }
    static const std::set<std::string>& ownOrigins() { return RequestOrigin::ownOrigins(); }
    static bool pageRequest(const Headers& headers, bool post) {
        return RequestOrigin::pageRequest(headers, post);
    }
};

}  // namespace tolvane
