#pragma once
// The text form of a peer's address, as the LAN rules and the device records see it.
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>

namespace tolvane {

struct FraymarkDisplayNetwork {
    // Dotted decimal for IPv4 and for IPv4-mapped IPv6 peers (so one device always has one
    // text), the standard compressed form for IPv6 without any zone suffix; never the port.
    static std::optional<std::string> peer(const asio::ip::tcp::endpoint& endpoint);
    static std::optional<std::string> peer(const asio::ip::address& address);
};

}  // namespace tolvane
