/*
 * Applies the device guard's peer rules to LAN connections by the remote endpoint's text. When a
 * parsed request fails the gate, it sends the 403 with the LAN head.
 */
#include "net/lan_gate.hpp"

#include "net/connection.hpp"
#include "net/display_network.hpp"
#include "net/reply_writer.hpp"

namespace tolvane {

// A non-empty peerText replaces the real conversion, so tests can choose the text for any
// endpoint.
std::optional<std::string> LanPeerSource::peerOf(const asio::ip::tcp::endpoint& endpoint) const {
    return peerText ? peerText(endpoint) : FraymarkDisplayNetwork::peer(endpoint);
}

FraymarkDeviceGuard::IPv6List LanPeerSource::hostAddressesFor(
    const std::optional<std::string>& peer) const {
    // A colon marks an IPv6 text, such as "fe80::1", and only then is the address list fetched.
    // IPv4 and absent peers get an empty list.
    if (!peer || peer->find(':') == std::string::npos) return {};
    return localIPv6 ? localIPv6() : FraymarkDeviceGuard::localIPv6Addresses();
}

bool LanPeerSource::peerAllowed(const asio::ip::tcp::endpoint& endpoint) const {
    const auto peer = peerOf(endpoint);
    return FraymarkDeviceGuard::peerAllowed(peer, hostAddressesFor(peer));
}

bool FraymarkLANGate::refused(const std::shared_ptr<Connection>& connection,
                              const std::vector<std::string>& headerLines,
                              const LanPeerSource& peers) {
    // The peer's text is made afresh from the connection's remote end; the host's addresses
    // are read again.
    const auto peer = peers.peerOf(connection->remote());
    if (FraymarkDeviceGuard::lanRequestAllowed(peer, headerLines, peers.hostAddressesFor(peer))) {
        return false;
    }
    // Returning true tells the caller that the answer is already on its way, so the request must
    // not be answered again.
    connection->send(ReplyWriter::lan(403, FraymarkDeviceGuard::forbidden()));
    return true;
}

}  // namespace tolvane
