#pragma once
// The computer's interface addresses, read from the system afresh on every call.
#include <cstdint>
#include <vector>

namespace tolvane {

struct NetworkInterfaceAddress {
    bool hasAddress = true;
    int family = 0;                     // AF_INET, AF_INET6, ...
    unsigned flags = 0;                 // IFF_UP, ...
    std::vector<std::uint8_t> address;  // 4 bytes for IPv4, 16 for IPv6, else empty
};

// Every entry of the system's list in its order; empty when the list cannot be read.
std::vector<NetworkInterfaceAddress> networkInterfaceAddresses();

}  // namespace tolvane
