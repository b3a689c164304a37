/*
 * Copies the system's interface list into owned records and frees the system list before
 * returning.
 */
#include "platform/network_interfaces.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tolvane {

std::vector<NetworkInterfaceAddress> networkInterfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0 || list == nullptr) return {};
    std::vector<NetworkInterfaceAddress> out;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        NetworkInterfaceAddress record;
        // Entries without an address are still kept, with family 0 and no bytes; families other
        // than IPv4 and IPv6 keep their family but get no bytes.
        record.hasAddress = entry->ifa_addr != nullptr;
        record.flags = entry->ifa_flags;
        if (record.hasAddress) {
            record.family = entry->ifa_addr->sa_family;
            if (record.family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
                // The bytes are copied as stored in the address, in network byte order.
                record.address.assign(bytes, bytes + 16);
            } else if (record.family == AF_INET) {
                const auto* in4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in4->sin_addr);
                record.address.assign(bytes, bytes + 4);
            }
        }
        out.push_back(std::move(record));
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace tolvane
