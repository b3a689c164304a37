// Arbitrary JSON values and statuses through the LAN answer builder. Checks: the head parses
// back, its Content-Length equals the body's bytes, and nosniff is always there.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/device_guard.hpp"

using namespace tolvane;
using Guard = FraymarkDeviceGuard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int status = 100 + (data[0] | (data[1] << 8)) % 900;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    // Values the parser accepts, and raw strings that may not be valid UTF-8.
    const Json value = json::parse(rest).value_or(Json(std::string(rest)));
    const std::string reply = Guard::response(status, value);
    const std::size_t headEnd = reply.find("\r\n\r\n");
    if (headEnd == std::string::npos) std::abort();
    const std::string head = reply.substr(0, headEnd);
    const std::string body = reply.substr(headEnd + 4);
    if (head.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0) != 0) std::abort();
    const std::string lengthLine = "\r\nContent-Length: " + std::to_string(body.size());
    if (head.find(lengthLine) == std::string::npos) std::abort();
    if (head.find("\r\nX-Content-Type-Options: nosniff\r\n") == std::string::npos) std::abort();
    if (body.empty()) std::abort();
    return 0;
}
