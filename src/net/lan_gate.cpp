#include "net/lan_gate.hpp"

#include "net/connection.hpp"
#include "net/display_network.hpp"

namespace tolvane {

std::optional<std::string> LanPeerSource::peerOf(const asio::ip::tcp::socket& socket) const {
    std::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    return peerText ? peerText(endpoint) : FraymarkDisplayNetwork::peer(endpoint);
}

FraymarkDeviceGuard::IPv6List LanPeerSource::hostAddressesFor(
    const std::optional<std::string>& peer) const {
    if (!peer || peer->find(':') == std::string::npos) return {};
    return localIPv6 ? localIPv6() : FraymarkDeviceGuard::localIPv6Addresses();
}

bool LanPeerSource::peerAllowed(const asio::ip::tcp::socket& socket) const {
    const auto peer = peerOf(socket);
    return FraymarkDeviceGuard::peerAllowed(peer, hostAddressesFor(peer));
}

bool FraymarkLANGate::refused(const std::shared_ptr<Connection>& connection,
                              const std::vector<std::string>& headerLines,
                              const LanPeerSource& peers) {
    const auto peer = peers.peerOf(connection->socket());
    if (FraymarkDeviceGuard::lanRequestAllowed(peer, headerLines, peers.hostAddressesFor(peer))) {
        return false;
    }
    connection->sendAndClose(FraymarkDeviceGuard::response(403, FraymarkDeviceGuard::forbidden()));
    return true;
}

}  // namespace tolvane
