// The display host's share of one device poll: parsing, authentication against 12 paired
// devices, the last-seen bookkeeping and the unchanged answer, without any socket.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/crypto.hpp"
#include "data_folder.hpp"
#include "display/display_host.hpp"

using namespace tolvane;

namespace {

// A display host in a fresh data folder, with twelve devices paired and the current view revision
// read; the destructor removes the folder.
struct Paired {
    std::filesystem::path folder;
    std::shared_ptr<FraymarkDisplayHost> host;
    std::vector<std::string> tokens;
    std::int64_t revision = 0;

    Paired() {
        folder = bench::freshDataFolder("bench-display");
        int serial = 0;
        FraymarkDisplayHost::Options o;
        o.folder = folder;
        // Each lambda captures its own copy of serial, so each counts from 1 on its own. The first
        // gives the SHA-256 hex of "1", "2", …, the second gives ids ending in 100000000001,
        // 100000000002, …, and the third always gives "123456", which the claims below send.
        o.random = {[serial]() mutable { return crypto::sha256Hex(std::to_string(++serial)); },
                    [serial]() mutable {
                        return "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++serial);
                    },
                    [] { return std::string("123456"); }};
        o.hostName = [] { return std::string("Bench"); };
        o.addresses = [] { return std::vector<std::string>{}; };
        // The listener reports success at once and its stop does nothing, so no socket is opened.
        o.listener = {[](std::function<void(bool)> done) { done(true); }, [] {}};
        host = FraymarkDisplayHost::create(std::move(o));
        const Headers page{{"host", "127.0.0.1:8766"},
                           {"x-tolvane-fraymark", "1"},
                           {"origin", "http://127.0.0.1:8766"}};
        auto ignore = [](int, Json) {};
        // Turns listening on and then invites for the player-view scope, both as the loopback
        // page; the answers are ignored.
        host->handleLoopback("POST", "/api/devices/listening", page, R"({"enabled":true})", true,
                             ignore);
        host->handleLoopback("POST", "/api/devices/invite", page,
                             R"({"scope":"fraymark.player-view"})", true, ignore);
        const std::string claim =
            R"({"deviceName":"Tab","code":"123456","scope":"fraymark.player-view","platform":"ios","appVersion":"1"})";
        for (int i = 0; i < 12; ++i) {
            auto answer = host->handleDevice("192.168.1." + std::to_string(10 + i),
                                             request("/pair/v1/claim", claim, ""));
            auto body = json::parse(answer->substr(answer->find("\r\n\r\n") + 4));
            tokens.push_back((*body)["token"]);
        }
        // One state poll with since null gives the revision that the timed poll sends back.
        auto first = host->handleDevice(std::string("192.168.1.10"),
                                        request("/view/v1/state", R"({"since":null})", tokens[0]));
        revision = (*json::parse(first->substr(first->find("\r\n\r\n") + 4)))["revision"];
    }
    ~Paired() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    static std::string request(const std::string& path, const std::string& body,
                               const std::string& token) {
        // Builds raw HTTP bytes. The Authorization line is added only for a non-empty token, and
        // Content-Length is the body's size.
        std::string headers = "X-Tolvane-Protocol: 2\r\n";
        if (!token.empty()) headers += "Authorization: Bearer " + token + "\r\n";
        return "POST " + path + " HTTP/1.1\r\nHost: 192.168.1.5:8768\r\n" + headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
};

}  // namespace

static void BM_UnchangedPoll(benchmark::State& state) {
    Paired paired;
    // The last paired device: every token check still visits all twelve.
    const std::string bytes =
        Paired::request("/view/v1/state", "{\"since\":" + std::to_string(paired.revision) + "}",
                        paired.tokens.back());
    const std::optional<std::string> peer = "192.168.1.21";
    for (auto _ : state) {
        auto answer = paired.host->handleDevice(peer, bytes);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_UnchangedPoll);
