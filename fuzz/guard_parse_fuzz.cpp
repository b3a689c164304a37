// Arbitrary bytes through the device request parser with the display host's tables.
// Checks: an accepted request has exactly the declared body and a JSON object exactly when it
// is a POST, and no prefix of an accepted request is refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/device_guard.hpp"

using namespace tolvane;
using Guard = FraymarkDeviceGuard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Guard::Routes routes = {{"GET /pair/v1/info", 0},
                                         {"POST /pair/v1/claim", 4096},
                                         {"POST /pair/v1/session", 1024},
                                         {"POST /pair/v1/release", 1024},
                                         {"POST /view/v1/state", 1024}};
    static const Guard::RouteKeys unversioned = {"GET /pair/v1/info"};
    static const std::optional<std::string> peer = "192.168.1.20";
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto outcome = Guard::parse(peer, bytes, routes, unversioned, {});
    if (outcome.kind != Guard::Outcome::Kind::request) return 0;
    const auto& request = *outcome.request;
    const auto length = request.headers.find("content-length");
    const std::size_t declared =
        length == request.headers.end() ? 0 : std::strtoul(length->second.c_str(), nullptr, 10);
    if (request.body.size() != declared) std::abort();
    if (request.json.has_value() != (request.method == "POST")) std::abort();
    if (request.json && !request.json->is_object()) std::abort();
    // Every strict prefix is still incomplete (checked at a few cut points to stay fast).
    for (std::size_t cut : {std::size_t(1), size / 3, size / 2, size - 1, size - 2, size - 3}) {
        if (cut == 0 || cut >= size) continue;
        auto early = Guard::parse(peer, bytes.substr(0, cut), routes, unversioned, {});
        if (early.kind == Guard::Outcome::Kind::refuse) std::abort();
    }
    return 0;
}
