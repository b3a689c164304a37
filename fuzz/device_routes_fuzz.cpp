// Arbitrary bytes in arbitrary chunks at the display host's device routes, with a clock and
// random source of our own. The first two bytes choose the chunk size and how far the clock
// moves; a paired device's token and the open invite's code are fixed, so seeds can reach the
// authenticated routes and the claim.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/crypto.hpp"
#include "display/display_host.hpp"

namespace {

using namespace tolvane;

// Built once, on the first input, and kept for the whole run. Pairings, invites and the clock
// therefore carry over from each input to the next.
struct Fixture {
    std::int64_t now = 1'700'000'000'000;
    int serial = 0;
    std::shared_ptr<FraymarkDisplayHost> host;

    Fixture() {
        // mkdtemp rewrites the pattern in place. The copy in the static string lets the exit
        // handler, which captures nothing, find the folder.
        char pattern[] = "/tmp/fuzz-display-XXXXXX";
        const char* folder = ::mkdtemp(pattern);
        if (!folder) std::abort();
        static std::string made = folder;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        FraymarkDisplayHost::Options o;
        o.folder = folder;
        o.now = [this] { return now; };
        o.random = {
            [this] {
                // The first draw gives the fixed 64-character token that the claim below receives.
                // Each later draw hashes the incremented serial; for example, the second call sees
                // serial 1, sets it to 2 and hashes "2".
                return serial++ == 0 ? std::string(64, 'a')
                                     : crypto::sha256Hex(std::to_string(serial));
            },
            [this] { return "00000000-0000-4000-8000-" + std::string(12, '0' + serial % 10); },
            [] { return std::string("123456"); }};
        o.hostName = [] { return std::string("Fuzz"); };
        o.addresses = [] { return std::vector<std::string>{}; };
        o.localIPv6 = [] { return FraymarkDeviceGuard::IPv6List{}; };
        // Starting the listener succeeds at once, with no socket opened.
        o.listener = {[](std::function<void(bool)> done) { done(true); }, [] {}};
        host = FraymarkDisplayHost::create(std::move(o));
        const Headers page{{"host", "127.0.0.1:8766"},
                           {"x-tolvane-fraymark", "1"},
                           {"origin", "http://127.0.0.1:8766"}};
        auto ignore = [](int, Json) {};
        // The order matters: listening is enabled, then an invite is opened, then the invite is
        // claimed from the LAN address below.
        host->handleLoopback("POST", "/api/devices/listening", page, R"({"enabled":true})", true,
                             ignore);
        host->handleLoopback("POST", "/api/devices/invite", page,
                             R"({"scope":"fraymark.player-view"})", true, ignore);
        const std::string claim =
            R"({"deviceName":"Tab","code":"123456","scope":"fraymark.player-view","platform":"ios","appVersion":"1"})";
        host->handleDevice(std::string("192.168.1.20"),
                           "POST /pair/v1/claim HTTP/1.1\r\nX-Tolvane-Protocol: 2\r\n"
                           "Content-Length: " +
                               std::to_string(claim.size()) + "\r\n\r\n" + claim);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    if (size < 2) return 0;
    // Chunk sizes run from 1 to 64 bytes.
    const std::size_t chunk = data[0] % 64 + 1;
    fixture.now += static_cast<std::int64_t>(data[1]) * 1000;
    // An odd byte sends from the address that made the claim; an even one sends from a link-local
    // IPv6 peer.
    const char* peer = (data[1] & 1) ? "192.168.1.20" : "fe80::1";
    std::string buffer;
    // The whole buffer so far is handed over after each chunk. The first answer must be an
    // HTTP/1.1 status line, and the loop stops there.
    for (std::size_t pos = 2; pos < size; pos += chunk) {
        buffer.append(reinterpret_cast<const char*>(data) + pos, std::min(chunk, size - pos));
        auto answer = fixture.host->handleDevice(std::string(peer), buffer);
        if (answer) {
            if (answer->rfind("HTTP/1.1 ", 0) != 0) std::abort();
            break;
        }
    }
    return 0;
}
