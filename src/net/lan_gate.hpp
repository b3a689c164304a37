#pragma once
// The LAN side's two checks on a connection: the peer rule at acceptance, and the gate that
// every parsed LAN request passes (peer rule again, no browser headers).
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/device_guard.hpp"

namespace tolvane {

class Connection;

// Where a LAN connection's peer text and the host's IPv6 addresses come from; tests replace
// either. Empty functions mean the real ones.
struct LanPeerSource {
    std::function<std::optional<std::string>(const asio::ip::tcp::endpoint&)> peerText;
    std::function<FraymarkDeviceGuard::IPv6List()> localIPv6;

    // The text of a connection's remote end.
    std::optional<std::string> peerOf(const asio::ip::tcp::endpoint& endpoint) const;
    // The host's addresses, gathered only when the peer is an IPv6 text.
    FraymarkDeviceGuard::IPv6List hostAddressesFor(const std::optional<std::string>& peer) const;
    // The peer rule for this remote end, afresh.
    bool peerAllowed(const asio::ip::tcp::endpoint& endpoint) const;
};

struct FraymarkLANGate {
    // True when the request is refused: the 403 answer has been sent and the connection closes.
    // On the connection's loop.
    static bool refused(const std::shared_ptr<Connection>& connection,
                        const std::vector<std::string>& headerLines,
                        const LanPeerSource& peers = {});
};

}  // namespace tolvane
