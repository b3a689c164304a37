/*
 * Links a live connection to the device guard's peer rules: the remote end's text, the host's IPv6
 * addresses where needed, and the 403 sent when a LAN request fails the gate.
 */
#include "net/fraymark_lan_gate.hpp"

#include "net/connection.hpp"
#include "net/fraymark_display_network.hpp"

namespace tolvane {

std::optional<std::string> LanPeerSource::peerOf(Connection& connection) const {
    std::error_code ec;
    const auto endpoint = connection.socket().remote_endpoint(ec);
    // If the remote end cannot be read, the peer is nothing, and the guard's rules judge it as
    // such.
    if (ec) return std::nullopt;
    return peerText ? peerText(endpoint) : FraymarkDisplayNetwork::peer(endpoint);
}

FraymarkDeviceGuard::IPv6List LanPeerSource::hostAddressesFor(
    const std::optional<std::string>& peer) const {
    // Only an IPv6 text holds a colon, so only such peers cause the host's addresses to be read.
    // IPv4 and absent peers get an empty list.
    if (!peer || peer->find(':') == std::string::npos) return {};
    return localIPv6 ? localIPv6() : FraymarkDeviceGuard::localIPv6Addresses();
}

bool LanPeerSource::peerAllowed(Connection& connection) const {
    const auto peer = peerOf(connection);
    return FraymarkDeviceGuard::peerAllowed(peer, hostAddressesFor(peer));
}

bool FraymarkLANGate::refused(const std::shared_ptr<Connection>& connection,
                              const std::vector<std::string>& headerLines,
                              const LanPeerSource& peers) {
    const auto peer = peers.peerOf(*connection);
    if (FraymarkDeviceGuard::lanRequestAllowed(peer, headerLines, peers.hostAddressesFor(peer))) {
        return false;
    }
    connection->sendAndClose(FraymarkDeviceGuard::response(403, FraymarkDeviceGuard::forbidden()));
    return true;
}

}  // namespace tolvane
