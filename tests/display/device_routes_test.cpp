/*
 * Exercises the display host's device routes (info, pairing claims, session, view polling and
 * release) through the DisplayHostTest fixture, whose `now` clock the tests move by hand so
 * expiry, throttle and idle limits are hit exactly. Each test calls build() first, or writes a
 * registry file into folder() before it, and then reads the host's internal state through
 * snapshot(). The fixture's counters `seen` and `holdStops` are compared around requests to check
 * when polls keep the computer awake. breakWrites makes every later registry save fail, so the
 * tests can observe rollbacks.
 */
#include <filesystem>

#include "core/files.hpp"
#include "display_host_fixture.hpp"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;
using Host = FraymarkDisplayHost;

// Reads at most 1 << 20 = 1,048,576 bytes; when the read yields no bytes, e.g. for a missing file,
// the result is empty.
std::string fileText(const fs::path& p) {
    auto r = files::readRegularFile(p, 1 << 20);
    return r.bytes ? *r.bytes : std::string();
}

// Puts a non-empty folder where the registry file goes, so every save fails, even as root.
void breakWrites(const fs::path& folder) {
    // The file is removed first so the folder can take its name; the child entry keeps the folder
    // non-empty, and a later remove_all undoes this.
    fs::remove(folder / "display-devices.json");
    fs::create_directories(folder / "display-devices.json" / "x");
}

TEST_F(DisplayHostTest, InfoShowsTheHostAndTheOpenInvite) {
    build();
    auto r = info();
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["service"], "tolvane-mobile-pairing-v1");
    EXPECT_EQ(r.body["protocol"], 2);
    EXPECT_EQ(r.body["app"], "fraymark");
    EXPECT_EQ(r.body["name"], "Tolvane Fraymark");
    EXPECT_EQ(r.body["hostName"], "Table Computer");
    EXPECT_EQ(r.body["scopes"], Json::array({"fraymark.player-view"}));
    EXPECT_EQ(r.body["sealed"], false);
    EXPECT_TRUE(r.body["invite"].is_null());
    // Checked on the raw reply, since headers are not part of the parsed body.
    EXPECT_NE(r.raw.find("X-Content-Type-Options: nosniff"), std::string::npos);

    gm("POST", "/api/devices/listening", R"({"enabled":true})");
    gm("POST", "/api/devices/invite", R"({"scope":"fraymark.player-view"})");
    now += 1000;
    // One second after the invite opened, 599000 ms remain, so an invite lives 600000 ms in all.
    EXPECT_EQ(info().body["invite"], (Json{{"expiresInMs", 599000}}));
    now += 599000;  // exactly at expiry: dropped
    EXPECT_TRUE(info().body["invite"].is_null());
    // Reading info also dropped the expired invite from the host's state, not just from the
    // answer.
    EXPECT_FALSE(host->snapshot().inviteOpen);
}

TEST_F(DisplayHostTest, InvalidClaimsAreRefusedWithoutCounting) {
    build();
    const std::string full =
        "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96";
    struct Case {
        const char* key;
        Json value;
    } cases[] = {
        {"code", "12345"},
        {"code", full},
        {"code", 123456},
        {"code", "12345a"},
        {"scope", "FRAYMARK.player-view"},
        {"scope", nullptr},
        {"platform", "IOS"},
        {"platform", "web"},
        {"appVersion", "1.2.3.4.5"},
        {"appVersion", "12345"},
        {"appVersion", "1..2"},
        {"appVersion", "1.2\n"},
        {"appVersion", "1."},
        {"appVersion", ""},
        {"deviceName", "   "},
        {"deviceName", 7},
    };
    // Each case starts from a valid claim body and breaks one field, so the 400 can only come from
    // that field; every refusal carries the same code and message.
    for (const auto& c : cases) {
        Json body = claimBody("123456");
        body[c.key] = c.value;
        auto r = device("/pair/v1/claim", body);
        EXPECT_EQ(r.status, 400) << c.key << " " << c.value;
        EXPECT_EQ(r.body["code"], "bad-request");
        EXPECT_EQ(r.body["error"], "The pairing request is not valid.");
    }
    Json missing = claimBody("123456");
    missing.erase("platform");
    EXPECT_EQ(device("/pair/v1/claim", missing).status, 400);
    // No claim window was opened, so malformed claims are refused before the throttle counts them.
    EXPECT_EQ(host->snapshot().claimWindows, 0u);
}

TEST_F(DisplayHostTest, AppVersionMatcher) {
    // The cases bound a version to one to four dot-separated groups of one to four digits, with
    // nothing before, after or between them: "12345" has five digits in one group, "1.2.3.4.5" has
    // five groups.
    for (const char* good : {"1", "1.0", "1234.5678.0.9", "0.0.0.0"}) {
        EXPECT_TRUE(Host::validAppVersion(good)) << good;
    }
    for (const char* bad :
         {"", ".", "1.", ".1", "12345", "1.2.3.4.5", "1..2", "v1", "1.0 ", "1.0\n", "\xD9\xA1"}) {
        EXPECT_FALSE(Host::validAppVersion(bad)) << bad;
    }
}

TEST_F(DisplayHostTest, ClaimThrottleCountsEveryClaimOfTheWindow) {
    build();
    gm("POST", "/api/devices/listening", R"({"enabled":true})");
    gm("POST", "/api/devices/invite", R"({"scope":"fraymark.player-view"})");
    // The throttle window starts with the first claim at `start`; ten wrong codes fill it.
    const std::int64_t start = now;
    for (int i = 0; i < 10; ++i) {
        auto r = device("/pair/v1/claim", claimBody("000000"));
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body["code"], "invalid-code");
    }
    EXPECT_EQ(host->snapshot().inviteWrong, 10);
    now = start + 1;
    // One millisecond into the window 59999 ms remain, which rounds up to 60 seconds; even the
    // right code is refused.
    auto r = device("/pair/v1/claim", claimBody(code));
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body["code"], "rate-limited");
    EXPECT_EQ(r.body["error"], "Too many attempts. Wait a minute.");
    EXPECT_EQ(r.body["retryAfterSeconds"], 60);
    now = start + 59500;
    // At 59500 ms, 500 ms remain and still round up to one second.
    EXPECT_EQ(device("/pair/v1/claim", claimBody(code)).body["retryAfterSeconds"], 1);
    EXPECT_EQ(host->snapshot().inviteWrong, 10);  // refused claims never reach the invite
    // Another peer has its own window.
    EXPECT_EQ(device("/pair/v1/claim", claimBody(code), "", "192.168.1.21").status, 200);
    // At exactly 60000 ms the window has ended and the right code pairs.
    now = start + 60000;
    EXPECT_EQ(device("/pair/v1/claim", claimBody(code)).status, 200);
}

TEST_F(DisplayHostTest, ClaimWindowsStayBounded) {
    build();
    for (std::size_t i = 0; i < Host::claimWindowsMax + 50; ++i) {
        const std::string peer = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        EXPECT_EQ(device("/pair/v1/claim", claimBody("000000"), "", peer.c_str()).status, 403);
        now += 1;
    }
    EXPECT_EQ(host->snapshot().claimWindows, Host::claimWindowsMax);
    // The newest peers keep their windows; the first ones were evicted and count afresh.
    for (int i = 0; i < 10; ++i) device("/pair/v1/claim", claimBody("000000"), "", "10.0.0.0");
    EXPECT_EQ(device("/pair/v1/claim", claimBody("000000"), "", "10.0.0.0").status, 429);
}

TEST_F(DisplayHostTest, TwentiethWrongCodeClosesTheInvite) {
    build();
    gm("POST", "/api/devices/listening", R"({"enabled":true})");
    gm("POST", "/api/devices/invite", R"({"scope":"fraymark.player-view"})");
    // Each wrong code comes from its own peer, so no per-peer throttle is reached; the invite
    // stays open through the 19th and closes on the 20th.
    for (int i = 0; i < 20; ++i) {
        const std::string peer = "192.168.2." + std::to_string(i);
        EXPECT_EQ(device("/pair/v1/claim", claimBody("654321"), "", peer.c_str()).status, 403);
        EXPECT_EQ(host->snapshot().inviteOpen, i < 19);
    }
    // With the invite closed, even its right code is an invalid code.
    EXPECT_EQ(device("/pair/v1/claim", claimBody(code)).body["code"], "invalid-code");
}

TEST_F(DisplayHostTest, ExpiredInviteIsDroppedByTheClaim) {
    build();
    gm("POST", "/api/devices/listening", R"({"enabled":true})");
    gm("POST", "/api/devices/invite", R"({"scope":"fraymark.player-view"})");
    // The claim arrives exactly at the end of the lifetime, drops the invite and is refused.
    now += Host::inviteLifetimeMs;
    EXPECT_EQ(device("/pair/v1/claim", claimBody(code)).status, 403);
    EXPECT_FALSE(host->snapshot().inviteOpen);
}

TEST_F(DisplayHostTest, OneCodePairsUpToTheDeviceLimit) {
    build();
    // Twelve pairings from distinct peers on one invite code fill the device limit; the thirteenth
    // is refused while the invite stays open.
    for (int i = 0; i < 12; ++i) {
        const std::string peer = "192.168.3." + std::to_string(i);
        auto token = pairOne("Tab " + std::to_string(i), peer.c_str());
        EXPECT_TRUE(crypto::digestFromHex(token));
    }
    auto r = device("/pair/v1/claim", claimBody(code), "", "192.168.4.1");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body["code"], "device-limit");
    EXPECT_EQ(r.body["error"],
              "This computer already has the most devices it allows. Ask the GM to remove one.");
    EXPECT_TRUE(host->snapshot().inviteOpen);
    // Stored: only the digest of each token, never the token.
    const auto stored = fileText(folder() / "display-devices.json");
    // The first token is sha256Hex("token1") under the fixture; the file must hold only the hash
    // of that token.
    EXPECT_EQ(stored.find(crypto::sha256Hex("token1")), std::string::npos);
    EXPECT_NE(stored.find(crypto::sha256Hex(crypto::sha256Hex("token1"))), std::string::npos);
}

TEST_F(DisplayHostTest, ClaimAnswerAndStoredRecord) {
    build();
    gm("POST", "/api/devices/listening", R"({"enabled":true})");
    gm("POST", "/api/devices/invite", R"({"scope":"fraymark.player-view"})");
    // The name is trimmed and the tab becomes a space: "  Ann's\ttablet  " is stored as "Ann's
    // tablet".
    auto r = device("/pair/v1/claim", claimBody(code, "  Ann's\ttablet  "));
    ASSERT_EQ(r.status, 200);
    // idleLimitMs 2592000000 is 30 × 24 × 3600 × 1000, thirty days.
    EXPECT_EQ(r.body, (Json{{"token", crypto::sha256Hex("token1")},
                            {"deviceId", "00000000-0000-4000-8000-000000000001"},
                            {"scope", "fraymark.player-view"},
                            {"name", "Ann's tablet"},
                            {"approved", true},
                            {"idleLimitMs", 2592000000}}));
    auto snap = host->snapshot();
    ASSERT_EQ(snap.devices.size(), 1u);
    EXPECT_EQ(snap.devices[0].tokenHash, crypto::sha256Hex(crypto::sha256Hex("token1")));
    EXPECT_EQ(snap.devices[0].createdAt, now);
    EXPECT_EQ(snap.devices[0].lastSeenAt, now);
    EXPECT_EQ(snap.devices[0].platform, "android");
}

TEST_F(DisplayHostTest, AuthenticationRefusals) {
    build();
    auto token = pairOne();
    auto revokedToken = pairOne("Old");
    // Revokes the second paired device by its id, so its token answers "revoked" rather than
    // "unknown".
    auto id = host->snapshot().devices[1].id;
    ASSERT_EQ(gm("POST", "/api/devices/revoke", Json{{"deviceId", id}}.dump()).first, 200);

    struct Case {
        std::string header;  // the whole header line, or empty for none
        std::string code;
    } cases[] = {
        {"", "unknown"},
        {"Authorization: Bearer  " + token + "\r\n", "unknown"},
        {"Authorization: bearer " + token + "\r\n", "unknown"},
        {"Authorization: Bearer " + std::string(63, 'a') + "A\r\n", "unknown"},
        {"Authorization: Bearer " + std::string(64, 'a') + "\r\n", "unknown"},
        {"Authorization: Bearer " + token.substr(1) + "\r\n", "unknown"},
        {"Authorization: Bearer " + revokedToken + "\r\n", "revoked"},
    };
    // Every case sends the protocol header, so the 401 comes from authentication: a missing
    // header, a doubled space, a lower-case scheme, 64 characters with one upper-case letter, a
    // well-formed but never-issued token and a shortened token are all "unknown"; each is checked
    // on all three authenticated routes.
    for (const auto& c : cases) {
        for (const char* path : {"/pair/v1/session", "/view/v1/state", "/pair/v1/release"}) {
            auto r = deviceRaw(
                request("POST", path, R"({"since":null})", "X-Tolvane-Protocol: 2\r\n" + c.header));
            EXPECT_EQ(r.status, 401) << c.header << path;
            EXPECT_EQ(r.body["code"], c.code) << c.header << path;
        }
    }
    // A valid token gets the device's record, with no token or hash in it.
    auto ok = device("/pair/v1/session", Json::object(), token);
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, (Json{{"deviceId", "00000000-0000-4000-8000-000000000001"},
                             {"scope", "fraymark.player-view"},
                             {"name", "Tab"},
                             {"approved", true},
                             {"idleLimitMs", 2592000000}}));
}

TEST_F(DisplayHostTest, IdleDevicesExpireAtAuthentication) {
    build();
    auto token = pairOne();
    // Exactly idleLimitMs after the last sighting the device is still accepted, and the visit
    // resets lastSeenAt.
    now += Host::idleLimitMs;
    EXPECT_EQ(device("/pair/v1/session", Json::object(), token).status, 200);
    EXPECT_EQ(host->snapshot().devices[0].lastSeenAt, now);
    // One millisecond past the limit the device expires at authentication: it is deleted outright,
    // not revoked, so the next attempt is "unknown".
    now += Host::idleLimitMs + 1;
    auto r = device("/pair/v1/session", Json::object(), token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body["code"], "expired");
    EXPECT_TRUE(host->snapshot().devices.empty());
    EXPECT_TRUE(host->snapshot().revoked.empty());
    EXPECT_EQ(device("/pair/v1/session", Json::object(), token).body["code"], "unknown");
}

TEST_F(DisplayHostTest, LastSeenReachesTheFileAtMostOnceAMinute) {
    build();
    auto token = pairOne();
    const std::int64_t paired = now;
    const auto fileSeen = [&] {
        auto parsed = json::parse(fileText(folder() / "display-devices.json"));
        return (*parsed)["devices"][0]["lastSeenAt"].get<std::int64_t>();
    };
    // Pairing wrote lastSeenAt = paired to the file; a poll 1000 ms later updates memory only.
    const int seenBefore = seen;
    now += 1000;
    EXPECT_EQ(device("/view/v1/state", Json{{"since", nullptr}}, token).status, 200);
    EXPECT_EQ(host->snapshot().devices[0].lastSeenAt, now);
    EXPECT_EQ(fileSeen(), paired);  // in memory only
    EXPECT_EQ(seen, seenBefore + 1);
    // Once lastSeenWriteIntervalMs has passed since the last write, the next authenticated request
    // writes the new time and records it as the last flush.
    now = paired + Host::lastSeenWriteIntervalMs;
    EXPECT_EQ(device("/pair/v1/session", Json::object(), token).status, 200);
    EXPECT_EQ(fileSeen(), now);
    EXPECT_EQ(host->snapshot().lastSeenFlush, now);
}

TEST_F(DisplayHostTest, UnapprovedDevicePollsAreRefusedButSeen) {
    fs::create_directories(folder());
    const std::string token(64, 'c');
    Json device{{"id", "d1"},        {"scope", "fraymark.player-view"},
                {"name", "Tab"},     {"platform", "ios"},
                {"appVersion", "2"}, {"tokenHash", crypto::sha256Hex(token)},
                {"approved", false}, {"createdAt", now},
                {"lastSeenAt", now}};
    // The registry is written by hand before build() so the host loads a device that was never
    // approved, holding the hash of a 64-character token.
    dir.write("Fraymark/display-devices.json",
              Json{{"version", 1}, {"devices", {device}}, {"revoked", Json::array()}}.dump());
    build();
    ASSERT_EQ(gm("POST", "/api/devices/listening", R"({"enabled":true})").first, 200);
    now += 5;
    // this-> is needed because the local Json named device hides the fixture's device method.
    auto r = this->device("/view/v1/state", Json{{"since", nullptr}}, token);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body["code"], "not-approved");
    // The poll is refused with 403, yet the device is marked as seen and the poll counted once.
    EXPECT_EQ(host->snapshot().devices[0].lastSeenAt, now);
    EXPECT_EQ(seen, 1);
}

// A poll read while sharing was on and handled after it was turned off is still answered, but
// keeps the computer awake no longer: turning sharing off ended the hold for good.
TEST_F(DisplayHostTest, APollAfterSharingIsOffBeginsNoHold) {
    build();
    auto token = pairOne();
    EXPECT_EQ(device("/view/v1/state", Json{{"since", nullptr}}, token).status, 200);
    EXPECT_EQ(seen, 1);
    ASSERT_EQ(gm("POST", "/api/devices/listening", R"({"enabled":false})").first, 200);
    EXPECT_EQ(holdStops, 1);
    now += 1000;
    EXPECT_EQ(device("/view/v1/state", Json{{"since", nullptr}}, token).status, 200);
    EXPECT_EQ(device("/pair/v1/session", Json::object(), token).status, 200);
    // Both requests are answered and update lastSeenAt, but seen stays at 1: no new hold begins.
    EXPECT_EQ(host->snapshot().devices[0].lastSeenAt, now);
    EXPECT_EQ(seen, 1);
    // On again, polls hold the computer awake again.
    ASSERT_EQ(gm("POST", "/api/devices/listening", R"({"enabled":true})").first, 200);
    EXPECT_EQ(device("/view/v1/state", Json{{"since", nullptr}}, token).status, 200);
    EXPECT_EQ(seen, 2);
}

TEST_F(DisplayHostTest, ReleaseRemovesTheDeviceOrRollsBack) {
    build();
    auto first = pairOne("One");
    auto second = pairOne("Two");
    auto third = pairOne("Three");
    // From here every registry save fails.
    breakWrites(folder());
    auto failed = device("/pair/v1/release", Json::object(), second);
    // The failed save answers 503 and the removal is rolled back in memory: all three devices
    // remain, in order.
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(failed.body["code"], "host-storage");
    auto snap = host->snapshot();
    ASSERT_EQ(snap.devices.size(), 3u);
    EXPECT_EQ(snap.devices[1].name, "Two");
    // Removing the folder lets saves succeed again; release then deletes the device without
    // putting it on the revoked list.
    fs::remove_all(folder() / "display-devices.json");
    auto ok = device("/pair/v1/release", Json::object(), second);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, (Json{{"released", true}}));
    EXPECT_EQ(host->snapshot().devices.size(), 2u);
    EXPECT_TRUE(host->snapshot().revoked.empty());
    EXPECT_EQ(device("/pair/v1/session", Json::object(), second).body["code"], "unknown");
}

TEST_F(DisplayHostTest, FailedClaimSaveLeavesNoDevice) {
    build();
    gm("POST", "/api/devices/listening", R"({"enabled":true})");
    gm("POST", "/api/devices/invite", R"({"scope":"fraymark.player-view"})");
    breakWrites(folder());
    // The claim reaches the save, which fails; the host answers 503 and keeps no device.
    auto r = device("/pair/v1/claim", claimBody(code));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body["error"], "The computer cannot read its device list.");
    EXPECT_TRUE(host->snapshot().devices.empty());
}

TEST_F(DisplayHostTest, BrokenStorageAnswersHostStorage) {
    fs::create_directories(folder());
    // A registry version the host does not accept leaves the registry unreadable.
    dir.write("Fraymark/display-devices.json", R"({"version":2,"devices":[],"revoked":[]})");
    build();
    // Info needs no registry, so it still answers 200.
    EXPECT_EQ(info().status, 200);
    for (const char* path : {"/pair/v1/session", "/pair/v1/release", "/view/v1/state"}) {
        // Before any authentication: even a missing token gets the storage answer.
        EXPECT_EQ(device(path, Json{{"since", nullptr}}).status, 503) << path;
    }
    gm("POST", "/api/devices/listening", R"({"enabled":true})");
    // The invite is refused too, so a claim meets "invalid-code" before the storage check.
    EXPECT_EQ(gm("POST", "/api/devices/invite", R"({"scope":"fraymark.player-view"})").first, 503);
    EXPECT_EQ(device("/pair/v1/claim", claimBody(code)).status, 403);
    // The file stays byte for byte as written: the host never overwrote it.
    EXPECT_EQ(fileText(folder() / "display-devices.json"),
              R"({"version":2,"devices":[],"revoked":[]})");
}

TEST_F(DisplayHostTest, ParserRefusalsComeBeforeTheRoutes) {
    build();
    auto token = pairOne();
    struct Case {
        std::string bytes;
        const char* peer;
        int status;
    } cases[] = {
        {request("POST", "/view/v1/state", "{}", "Authorization: Bearer " + token + "\r\n"),
         lanPeer, 426},
        {request("POST", "/view/v1/state", "{}", "X-Tolvane-Protocol: 2\r\nOrigin: http://x\r\n"),
         lanPeer, 403},
        {request("GET", "/pair/v1/info", "", ""), "8.8.8.8", 403},
        {request("GET", "/pair/v1/info", "", ""), nullptr, 403},
        {request("GET", "/api/devices", "", ""), lanPeer, 404},
        {request("POST", "/view/v1/state", "[1]", "X-Tolvane-Protocol: 2\r\n"), lanPeer, 400},
        {"POST /view/v1/state HTTP/1.1\r\nX-Tolvane-Protocol: 2\r\nContent-Length: 2000\r\n\r\n",
         lanPeer, 413},
    };
    // In the order of the cases: no protocol header gives 426 even with a valid token; an Origin
    // header 403; a peer outside the local network, or no peer at all, 403; a game master API
    // route on the device port 404; a JSON array body 400; a Content-Length of 2000 413 from the
    // head alone.
    for (const auto& c : cases) {
        EXPECT_EQ(deviceRaw(c.bytes, c.peer).status, c.status) << c.bytes;
    }
    // Incomplete: nothing yet.
    EXPECT_FALSE(host->handleDevice(std::string(lanPeer), "GET /pair/v1/info HTTP/1.1\r\n"));
}

TEST_F(DisplayHostTest, ApprovedDevicePollsTheView) {
    build();
    auto token = pairOne();
    auto first = device("/view/v1/state", Json{{"since", nullptr}}, token);
    ASSERT_EQ(first.status, 200) << first.raw;
    ASSERT_TRUE(first.body.contains("revision"));
    // Sending back the revision just received gets an "unchanged" answer; a since that is not a
    // revision, such as "x", is a 400.
    auto again = device("/view/v1/state", Json{{"since", first.body["revision"]}}, token);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body["unchanged"], true);
    EXPECT_EQ(device("/view/v1/state", Json{{"since", "x"}}, token).status, 400);
}

}  // namespace
}  // namespace tolvane::testing
