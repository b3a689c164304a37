// Arbitrary peer texts through the peer rule. Checks: no crash, and a text the address
// conversions cannot read is never allowed.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/text.hpp"
#include "net/device_guard.hpp"

using namespace tolvane;
using Guard = FraymarkDeviceGuard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string peer(reinterpret_cast<const char*>(data), size);
    // The first input bytes double as a host address list.
    Guard::IPv6List host;
    if (size >= 16) host.emplace_back(data, data + 16);
    const bool allowed = Guard::peerAllowed(peer, host);
    if (!allowed) return 0;
    std::string address(text::trimSpaces(peer));
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    address = address.substr(0, address.find('%'));
    if (address.find('\0') != std::string::npos) std::abort();
    unsigned char bytes[16];
    const int family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (inet_pton(family, address.c_str(), bytes) != 1) std::abort();
    return 0;
}
