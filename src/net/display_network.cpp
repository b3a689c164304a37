/*
 * Turns a peer's address into the one text that the LAN rules and the device records compare. IPv4
 * and IPv4-mapped peers become dotted decimal, and other IPv6 peers get inet_ntop's compressed
 * form with no zone.
 */
#include "net/display_network.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace tolvane {

std::optional<std::string> FraymarkDisplayNetwork::peer(const asio::ip::tcp::endpoint& endpoint) {
    return peer(endpoint.address());
}

std::optional<std::string> FraymarkDisplayNetwork::peer(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_string();
    // An address of neither family yields no text.
    if (!address.is_v6()) return std::nullopt;
    const auto v6 = address.to_v6();
    // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    // Not address_v6::to_string(): that appends the scope ("%2").
    const auto bytes = v6.to_bytes();
    char text[INET6_ADDRSTRLEN] = {};
    // If the conversion fails, the result is nothing rather than a partial text.
    if (!inet_ntop(AF_INET6, bytes.data(), text, sizeof text)) return std::nullopt;
    return std::string(text);
}

}  // namespace tolvane
