/*
 * Shared fixture for display host tests. build() wires a host whose clock, token, device-id and
 * code sources read fixture fields, so tests set or change those fields around their calls. Device
 * requests go in-process to handleDevice as raw HTTP bytes, and the reply is split into status and
 * JSON body. Page requests go to handleLoopback, and the fixture captures the single callback.
 * pairOne() chains the steps pairing needs: sharing on, then an open invite, then a claim.
 */
#pragma once
// A display host on a temporary folder with a clock, random source, listener hooks and sleep
// hold that the test drives, and helpers that speak to it as a device and as the GM's page.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "display/display_host.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace tolvane::testing {

// Start completions are held until the test answers them, unless `immediate` is set.
struct FakeListener {
    // starts and stops count hook calls; pending holds unanswered start completions, oldest first.
    int starts = 0;
    int stops = 0;
    bool immediate = false;
    // What a start reports when it is answered at once.
    bool result = true;
    std::vector<std::function<void(bool)>> pending;

    // The hooks capture this, so the listener must outlive any host that uses them.
    FraymarkDisplayHost::Listener hooks() {
        return {[this](std::function<void(bool)> done) {
                    ++starts;
                    if (immediate) {
                        done(result);
                    } else {
                        pending.push_back(std::move(done));
                    }
                },
                [this] { ++stops; }};
    }
    // Answers the oldest held start with ok, and fails the test if no start is held.
    void finish(bool ok) {
        ASSERT_FALSE(pending.empty());
        auto done = std::move(pending.front());
        pending.erase(pending.begin());
        done(ok);
    }
};

struct DeviceReply {
    // Stays 0, with a null body, when the host gave no reply.
    int status = 0;
    Json body;
    std::string raw;
};

class DisplayHostTest : public ::testing::Test {
  public:
    static constexpr const char* lanPeer = "192.168.1.20";

    // Starts answer at once by default; a test that needs to hold a start clears immediate before
    // build().
    void SetUp() override { listener.immediate = true; }

    std::filesystem::path folder() const { return dir / "Fraymark"; }

    void build() {
        FraymarkDisplayHost::Options o;
        o.folder = folder();
        o.now = [this] { return now; };
        // Tokens are SHA-256 hex of a rising counter, so each call gives a new, well-formed
        // digest. Device ids count up in their last twelve digits and keep version digit 4.
        o.random = {[this] { return crypto::sha256Hex("token" + std::to_string(++tokens)); },
                    [this] {
                        char id[40];
                        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++ids);
                        return std::string(id);
                    },
                    [this] { return code; }};
        o.hostName = [] { return std::string("Table Computer"); };
        o.addresses = [] { return std::vector<std::string>{"192.168.1.5"}; };
        o.localIPv6 = [] { return FraymarkDeviceGuard::IPv6List{}; };
        o.listener = listener.hooks();
        // Starting the sleep hold bumps seen; stopping it bumps holdStops.
        o.sleepHold = {[this] { ++seen; }, [this] { ++holdStops; }};
        host = FraymarkDisplayHost::create(std::move(o));
    }

    // Builds a raw HTTP/1.1 request with a fixed Host header. Each line in extraHeaders must
    // already end with CRLF.
    static std::string request(const std::string& method, const std::string& path,
                               const std::string& body, const std::string& extraHeaders) {
        return method + " " + path + " HTTP/1.1\r\nHost: 192.168.1.5:8768\r\n" + extraHeaders +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // A null peer is passed as no address. The status is the three characters after "HTTP/1.1 ",
    // and the body is everything after the blank line; a body that is not JSON becomes null.
    DeviceReply deviceRaw(const std::string& bytes, const char* peer = lanPeer) {
        auto out =
            host->handleDevice(peer ? std::optional<std::string>(peer) : std::nullopt, bytes);
        DeviceReply r;
        if (!out) return r;
        r.raw = *out;
        r.status = std::stoi(out->substr(9, 3));
        auto start = out->find("\r\n\r\n");
        auto parsed = json::parse(out->substr(start + 4));
        r.body = parsed ? *parsed : Json();
        return r;
    }

    DeviceReply device(const std::string& path, const Json& body,
                       const std::string& token = std::string(), const char* peer = lanPeer) {
        // Every device POST carries protocol 2; the bearer line is added only when a token is
        // given.
        std::string headers = "X-Tolvane-Protocol: 2\r\n";
        if (!token.empty()) headers += "Authorization: Bearer " + token + "\r\n";
        return deviceRaw(request("POST", path, body.dump(), headers), peer);
    }

    DeviceReply info() { return deviceRaw(request("GET", "/pair/v1/info", "", "")); }

    static Json claimBody(const std::string& code, const std::string& name = "Tab") {
        return Json{{"deviceName", name},
                    {"code", code},
                    {"scope", "fraymark.player-view"},
                    {"platform", "android"},
                    {"appVersion", "1.0"}};
    }

    // The GM page's request over the loopback server's route.
    std::pair<int, Json> gm(const std::string& method, const std::string& path,
                            const std::string& body = "{}", bool local = true,
                            Headers headers = pageHeaders()) {
        // Status 0 with null means the callback had not run by the time handleLoopback returned.
        std::pair<int, Json> answer{0, nullptr};
        int calls = 0;
        host->handleLoopback(method, path, headers, body, local, [&](int status, Json json) {
            ++calls;
            answer = {status, std::move(json)};
        });
        // More than one answer to a single request fails the test.
        EXPECT_LE(calls, 1);
        return answer;
    }
    // Headers of a same-origin page on the loopback port, including the marker header.
    static Headers pageHeaders() {
        return {{"host", "127.0.0.1:8766"},
                {"x-tolvane-fraymark", "1"},
                {"origin", "http://127.0.0.1:8766"}};
    }

    // Sharing on, an invite open, and a device paired with it; returns the token.
    std::string pairOne(const std::string& name = "Tab", const char* peer = lanPeer) {
        // Each step runs only when the snapshot shows it is needed, so a later call skips steps
        // already done. The returned token is empty if the claim gave none.
        if (!host->snapshot().listening) {
            EXPECT_EQ(gm("POST", "/api/devices/listening", R"({"enabled":true})").first, 200);
        }
        if (!host->snapshot().inviteOpen) {
            EXPECT_EQ(
                gm("POST", "/api/devices/invite", R"({"scope":"fraymark.player-view"})").first,
                200);
        }
        auto r = device("/pair/v1/claim", claimBody(code, name), "", peer);
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body.value("token", "");
    }

    TempFolder dir;
    std::int64_t now = 1'700'000'000'000;
    int tokens = 0;
    int ids = 0;
    std::string code = "123456";
    int seen = 0;
    int holdStops = 0;
    FakeListener listener;
    std::shared_ptr<FraymarkDisplayHost> host;
    LogCapture log;
};

}  // namespace tolvane::testing
