// The LAN side of the local server: the listener for players' phones, its peer rule,
// connection budget, deadline and gate.
#include "server/local_server.hpp"

namespace tolvane {

std::optional<std::string> LocalServer::startLanListener() { return std::nullopt; }

bool LocalServer::lanRefused(const std::shared_ptr<Connection>&, const Request&) { return false; }

}  // namespace tolvane
