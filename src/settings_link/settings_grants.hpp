#pragma once
// The grant store's place in the route chain; for now only the Host rule it answers by.
#include <string_view>

#include "net/request_origin.hpp"

namespace tolvane {

class FraymarkSettingsGrants {
  public:
    static bool hostRefused(std::string_view path, const Headers& headers) {
        return RequestOrigin::hostRefused(path, headers);
    }
};

}  // namespace tolvane
