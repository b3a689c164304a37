#pragma once
#include <string_view>

#include "net/handler.hpp"

namespace tolvane {

class FraymarkSettingsGrants {
public:
    // True for an "/api/" or "/mobile/" request whose Host is not the program's own.
    static bool hostRefused(std::string_view path, const Headers& headers);
};

}  // namespace tolvane
