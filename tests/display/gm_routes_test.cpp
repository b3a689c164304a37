/*
 * Drives the display host's game-master routes through the DisplayHostTest fixture. build()
 * creates the host; gm() sends a loopback request and returns its status and JSON body; device()
 * speaks to the device-facing routes. A fake listener counts starts and stops and lets a test
 * decide when a start finishes. The tests cover the request gates, body checks, switching sharing
 * with the settings file it writes, invites and their limits, the public device list, approval and
 * revocation, storage failures and publishing a view. Time is the fixture's now value, moved by
 * hand.
 */
#include <fcntl.h>
#include <sys/syscall.h>

#include <filesystem>

#include "core/files.hpp"
#include "display_host_fixture.hpp"
#include "support/system_calls.hpp"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;
using Host = FraymarkDisplayHost;

std::string fileText(const fs::path& p) {
    auto r = files::readRegularFile(p, 1 << 20);
    return r.bytes ? *r.bytes : std::string("<none>");
}

TEST_F(DisplayHostTest, GatesOfTheGameMastersRoutes) {
    build();
    const Headers page = pageHeaders();
    // Each variant changes one thing in the page's headers: a foreign host, no mark header,
    // another origin, no origin, or an upper-case host.
    Headers foreignHost = page;
    foreignHost["host"] = "192.168.1.5:8766";
    Headers noMark = page;
    noMark.erase("x-tolvane-fraymark");
    Headers otherOrigin = page;
    otherOrigin["origin"] = "http://evil.example";
    Headers noOrigin = page;
    noOrigin.erase("origin");
    Headers upperHost = page;
    upperHost["host"] = "LOCALHOST:8766";
    // local is passed to gm() unchanged; with it false, even the page's own request for the list
    // gets 404.
    struct Case {
        const char* method;
        const char* path;
        bool local;
        Headers headers;
        int status;
        Json body;
    } cases[] = {
        {"GET", "/api/devices", false, page, 404, {{"error", "Not found."}}},
        {"GET", "/pair/v1/info", true, page, 404, {{"error", "Not found."}}},
        {"POST", "/view/v1/state", true, page, 404, {{"error", "Not found."}}},
        {"GET", "/api/devices", true, foreignHost, 404, {{"error", "Not found."}}},
        {"GET", "/api/devices", true, {}, 404, {{"error", "Not found."}}},
        {"GET", "/api/devices/invite", true, page, 404, {{"error", "Not found."}}},
        {"POST", "/api/devices", true, page, 404, {{"error", "Not found."}}},
        {"POST", "/api/devices/other", true, page, 404, {{"error", "Not found."}}},
        {"GET", "/api/view/publish", true, page, 404, {{"error", "Not found."}}},
        {"POST", "/api/view/other", true, page, 404, {{"error", "Not found."}}},
        {"GET", "/api/devices", true, noMark, 403, {{"error", "Use the Fraymark GM window."}}},
        {"POST",
         "/api/devices/invite",
         true,
         otherOrigin,
         403,
         {{"error", "Use the Fraymark GM window."}}},
        {"POST",
         "/api/devices/invite",
         true,
         noOrigin,
         403,
         {{"error", "Use the Fraymark GM window."}}},
        {"POST",
         "/api/view/publish",
         true,
         noOrigin,
         403,
         {{"error", "Use the Fraymark GM window."}}},
        {"POST",
         "/api/devices/invite/close",
         true,
         upperHost,
         400,
         {{"code", "bad-request"}, {"error", "Unknown scope."}}},
    };
    // Non-local requests, device routes, unknown paths or methods, a foreign host and an empty
    // header set all get the same 404. A missing mark, or a wrong or missing origin on a write,
    // gets 403.
    for (const auto& c : cases) {
        // Every case sends "{}". The upper-case host passes the gates, so the host check ignores
        // case, and the request fails only on the missing scope.
        auto [status, body] = gm(c.method, c.path, "{}", c.local, c.headers);
        EXPECT_EQ(status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(body, c.body) << c.method << " " << c.path;
    }
    // A GET of the list needs no origin.
    EXPECT_EQ(gm("GET", "/api/devices", "", true, noOrigin).first, 200);
}

TEST_F(DisplayHostTest, MalformedBodiesAreBadRequests) {
    build();
    const Json bad{{"code", "bad-request"}, {"error", "The request is not valid."}};
    struct Case {
        const char* path;
        std::string body;
    } cases[] = {
        {"/api/devices/listening", R"({"enabled":1})"},
        {"/api/devices/listening", R"({"enabled":"true"})"},
        {"/api/devices/listening", R"({})"},
        {"/api/devices/listening", "[true]"},
        {"/api/devices/listening", "not json"},
        {"/api/devices/listening", R"({"enabled":true,"pad":")" + std::string(4096, 'x') + "\"}"},
        // Bytes after the value, a NUL included, make the body invalid.
        {"/api/devices/listening", std::string("{\"enabled\":true}\0junk", 21)},
        {"/api/devices/listening", R"({"enabled":true} {})"},
        {"/api/devices/approve", R"({"deviceId":"x","allow":"false"})"},
        {"/api/devices/approve", R"({"deviceId":1,"allow":true})"},
        {"/api/devices/revoke", R"({"deviceId":1})"},
        {"/api/devices/revoke", R"({"scope":"fraymark.player-view","all":1})"},
        {"/api/devices/revoke", R"({"all":true})"},
    };
    // Type checks are strict: enabled and allow must be JSON booleans, deviceId a string, and all
    // without a scope is refused. The body padded with 4096 characters is refused too.
    for (const auto& c : cases) {
        auto [status, body] = gm("POST", c.path, c.body);
        EXPECT_EQ(status, 400) << c.path << " " << c.body.substr(0, 60);
        EXPECT_EQ(body, bad);
    }
    // No bad body reached the listener, so nothing was started.
    EXPECT_EQ(listener.starts, 0);
}

TEST_F(DisplayHostTest, SwitchingSharingOnAndOff) {
    build();
    const auto setting = [&] { return fileText(folder() / "display-settings.json"); };
    // With immediate off, the fake holds each start until finish() is called, so the answer to the
    // first request waits.
    listener.immediate = false;
    std::vector<std::pair<int, Json>> answers;
    const auto ask = [&](bool on) {
        host->handleLoopback("POST", "/api/devices/listening", pageHeaders(),
                             on ? R"({"enabled":true})" : R"({"enabled":false})", true,
                             [&](int s, Json b) { answers.emplace_back(s, std::move(b)); });
    };
    ask(true);
    EXPECT_TRUE(answers.empty());  // answered when the listener reports
    ask(true);                     // a start is in flight: answered at once, nothing written
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].second["listening"], false);
    EXPECT_EQ(listener.starts, 1);
    EXPECT_EQ(setting(), "<none>");
    // Finishing the start answers the waiting request with the port and only then writes the
    // setting.
    listener.finish(true);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].first, 200);
    EXPECT_EQ(answers[1].second["listening"], true);
    EXPECT_EQ(answers[1].second["port"], 8768);
    EXPECT_EQ(setting(), R"({"listening":true})");

    // Already on: answered at once and written again.
    fs::remove(folder() / "display-settings.json");
    ask(true);
    EXPECT_EQ(setting(), R"({"listening":true})");
    EXPECT_EQ(listener.starts, 1);

    // Opens an invite, so the test can show that turning off closes it.
    gm("POST", "/api/devices/invite", R"({"scope":"fraymark.player-view"})");
    // Counted before turning off, to show that off adds exactly one.
    const int holdStopsBefore = holdStops;
    ask(false);
    EXPECT_EQ(answers.back().second["listening"], false);
    EXPECT_TRUE(answers.back().second["invite"].is_null());
    EXPECT_EQ(listener.stops, 1);
    EXPECT_EQ(holdStops, holdStopsBefore + 1);
    EXPECT_EQ(setting(), R"({"listening":false})");
    // Turning off when already off is answered 200 without another stop.
    ask(false);
    EXPECT_EQ(answers.back().first, 200);
    EXPECT_EQ(listener.stops, 1);

    // A failed start: 409 and the file keeps its content.
    ask(true);
    // A failed start is answered 409 with port-in-use, leaves the file as it was and logs nothing.
    listener.finish(false);
    EXPECT_EQ(answers.back().first, 409);
    EXPECT_EQ(answers.back().second,
              (Json{{"code", "port-in-use"}, {"error", "Port 8768 is in use on this computer."}}));
    EXPECT_EQ(setting(), R"({"listening":false})");
    EXPECT_FALSE(host->snapshot().listening);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DisplayHostTest, TurningOffWhileAStartIsPendingStaysOff) {
    // Off, reset and shutdown each cancel a start in flight: when it reports ready, its
    // listener is stopped and sharing, the setting file and the answer all say off.
    const std::function<void(DisplayHostTest&)> cancels[] = {
        [](DisplayHostTest& t) {
            EXPECT_EQ(t.gm("POST", "/api/devices/listening", R"({"enabled":false})").first, 200);
        },
        [](DisplayHostTest& t) { EXPECT_EQ(t.host->resetLocalData(), 0); },
        [](DisplayHostTest& t) { t.host->shutdown(); },
    };
    for (const auto& cancel : cancels) {
        // Each round starts with a fresh fake listener and an empty folder, so settings and counts
        // from earlier rounds do not carry over.
        listener = FakeListener{};
        fs::remove_all(folder());
        build();
        std::vector<std::pair<int, Json>> answers;
        host->handleLoopback("POST", "/api/devices/listening", pageHeaders(), R"({"enabled":true})",
                             true, [&](int s, Json b) { answers.emplace_back(s, std::move(b)); });
        // The fake holds the start, so each cancel happens while it is in flight.
        ASSERT_EQ(listener.pending.size(), 1u);
        cancel(*this);
        const std::string settingBefore = fileText(folder() / "display-settings.json");
        const int stopsBefore = listener.stops;
        // The cancelled start now reports ready. Its listener must be stopped, the settings file
        // left as the cancel left it, and the original request answered as off.
        listener.finish(true);
        EXPECT_FALSE(host->snapshot().listening);
        EXPECT_FALSE(host->snapshot().starting);
        EXPECT_EQ(listener.stops, stopsBefore + 1);
        EXPECT_EQ(fileText(folder() / "display-settings.json"), settingBefore);
        EXPECT_NE(settingBefore, R"({"listening":true})");
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].second["listening"], false);
        // The next start works normally.
        listener.immediate = true;
        EXPECT_EQ(gm("POST", "/api/devices/listening", R"({"enabled":true})").second["listening"],
                  true);
    }
}

TEST_F(DisplayHostTest, OnOffOnWhileTheFirstStartIsPendingEndsOn) {
    // Started by the game master, and by the saved setting at launch.
    std::vector<int> firstAnswer;
    const std::function<void(DisplayHostTest&)> starts[] = {
        [&](DisplayHostTest& t) {
            t.host->handleLoopback("POST", "/api/devices/listening", t.pageHeaders(),
                                   R"({"enabled":true})", true,
                                   [&](int status, Json) { firstAnswer.push_back(status); });
        },
        [](DisplayHostTest& t) {
            // Writes the saved setting and starts from it, as the host does at launch; this path
            // has no answer callback.
            t.dir.write("Fraymark/display-settings.json", R"({"listening":true})");
            t.host->startIfSaved();
        },
    };
    for (const auto& start : starts) {
        firstAnswer.clear();
        listener = FakeListener{};
        fs::remove_all(folder());
        build();
        start(*this);
        ASSERT_EQ(listener.pending.size(), 1u);
        // Off and then on while the first start is still pending; both are answered 200 at once.
        EXPECT_EQ(gm("POST", "/api/devices/listening", R"({"enabled":false})").first, 200);
        EXPECT_EQ(gm("POST", "/api/devices/listening", R"({"enabled":true})").first, 200);
        // The last request wins: no second start, and the first one turns sharing on.
        ASSERT_EQ(listener.pending.size(), 1u);
        listener.finish(true);
        EXPECT_TRUE(host->snapshot().listening);
        EXPECT_EQ(listener.stops, 0);
        // The game master's own start is answered when it ends, as on.
        EXPECT_LE(firstAnswer.size(), 1u);
        for (int status : firstAnswer) EXPECT_EQ(status, 200);
        EXPECT_EQ(fileText(folder() / "display-settings.json"), R"({"listening":true})");
    }
}

TEST_F(DisplayHostTest, InviteRules) {
    build();
    const std::string body = R"({"scope":"fraymark.player-view"})";
    // An unknown scope is refused before the host checks whether sharing is on.
    EXPECT_EQ(gm("POST", "/api/devices/invite", R"({"scope":"other"})").second,
              (Json{{"code", "bad-request"}, {"error", "Unknown scope."}}));
    EXPECT_EQ(gm("POST", "/api/devices/invite", body).second,
              (Json{{"code", "not-listening"}, {"error", "Turn on sharing first."}}));
    gm("POST", "/api/devices/listening", R"({"enabled":true})");
    auto [status, invite] = gm("POST", "/api/devices/invite", body);
    EXPECT_EQ(status, 200);
    // The code is the fixture's code value, so a test can choose it, and the lifetime is 600000
    // ms.
    EXPECT_EQ(
        invite,
        (Json{{"scope", "fraymark.player-view"}, {"code", "123456"}, {"expiresInMs", 600000}}));
    // A wrong code counts as one failed attempt. 2500 ms later the list shows 597500 ms left,
    // which is 600000 − 2500.
    device("/pair/v1/claim", claimBody("000001"));
    now += 2500;
    auto list = gm("GET", "/api/devices", "").second;
    EXPECT_EQ(
        list["invite"],
        (Json{{"scope", "fraymark.player-view"}, {"expiresInMs", 597500}, {"wrongAttempts", 1}}));
    // The code is never in the list.
    EXPECT_EQ(list.dump().find("123456"), std::string::npos);
    // A new invite replaces the old one and its count.
    code = "222222";
    gm("POST", "/api/devices/invite", body);
    EXPECT_EQ(gm("GET", "/api/devices", "").second["invite"]["wrongAttempts"], 0);
    // Once replaced, the old code is refused with 403.
    EXPECT_EQ(device("/pair/v1/claim", claimBody("123456")).status, 403);
    EXPECT_EQ(gm("POST", "/api/devices/invite/close", body).second, (Json{{"closed", true}}));
    // Closing an invite that is already closed is still answered 200.
    EXPECT_EQ(gm("POST", "/api/devices/invite/close", body).first, 200);
    EXPECT_TRUE(gm("GET", "/api/devices", "").second["invite"].is_null());

    gm("POST", "/api/devices/invite", body);
    // Moving time by the whole lifetime expires the invite, and both the list and the snapshot
    // show it gone.
    now += Host::inviteLifetimeMs;
    EXPECT_TRUE(gm("GET", "/api/devices", "").second["invite"].is_null());
    EXPECT_FALSE(host->snapshot().inviteOpen);
}

TEST_F(DisplayHostTest, InviteCountsOnlyDevicesOfTheScope) {
    fs::create_directories(folder());
    Json devices = Json::array();
    // Twelve approved devices, one of them in another scope, so eleven count toward the
    // player-view scope.
    for (int i = 0; i < 12; ++i) {
        devices.push_back({{"id", "d" + std::to_string(i)},
                           {"scope", i == 0 ? "other.scope" : "fraymark.player-view"},
                           {"name", "Tab"},
                           {"platform", "ios"},
                           {"appVersion", "1"},
                           {"tokenHash", crypto::sha256Hex(std::to_string(i))},
                           {"approved", true},
                           {"createdAt", now},
                           {"lastSeenAt", now}});
    }
    // Written before build(), so the host starts with these devices.
    dir.write("Fraymark/display-devices.json",
              Json{{"version", 1}, {"devices", devices}, {"revoked", Json::array()}}.dump());
    build();
    gm("POST", "/api/devices/listening", R"({"enabled":true})");
    const std::string body = R"({"scope":"fraymark.player-view"})";
    EXPECT_EQ(gm("POST", "/api/devices/invite", body).first, 200);  // 11 of the scope
    EXPECT_EQ(device("/pair/v1/claim", claimBody(code)).status, 200);
    // After one more device pairs, the scope has twelve devices and a new invite is refused with
    // device-limit.
    EXPECT_EQ(gm("POST", "/api/devices/invite", body).second,
              (Json{{"code", "device-limit"}, {"error", "Remove a device first."}}));
}

TEST_F(DisplayHostTest, ListShowsPublicDevicesOnly) {
    build();
    pairOne("One");
    const auto paired = now;
    auto list = gm("GET", "/api/devices", "").second;
    EXPECT_EQ(list["addresses"], Json::array({"192.168.1.5"}));
    EXPECT_EQ(list["port"], 8768);
    EXPECT_FALSE(list.contains("hostStorage"));
    ASSERT_EQ(list["devices"].size(), 1u);
    // Only public fields plus connected; the token digest is left out.
    EXPECT_EQ(list["devices"][0], (Json{{"id", "00000000-0000-4000-8000-000000000001"},
                                        {"scope", "fraymark.player-view"},
                                        {"name", "One"},
                                        {"platform", "android"},
                                        {"appVersion", "1.0"},
                                        {"approved", true},
                                        {"createdAt", paired},
                                        {"lastSeenAt", paired},
                                        {"connected", true}}));
    // A device counts as connected up to 10000 ms after it was last seen and not at 10001 ms. A
    // last-seen time in the future also counts as connected.
    now = paired + 10000;
    EXPECT_EQ(gm("GET", "/api/devices", "").second["devices"][0]["connected"], true);
    now = paired + 10001;
    EXPECT_EQ(gm("GET", "/api/devices", "").second["devices"][0]["connected"], false);
    now = paired - 50;  // seen "in the future"
    EXPECT_EQ(gm("GET", "/api/devices", "").second["devices"][0]["connected"], true);
}

TEST_F(DisplayHostTest, ApproveAndRevoke) {
    build();
    auto one = pairOne("One");
    auto two = pairOne("Two");
    auto three = pairOne("Three");
    auto ids = host->snapshot().devices;
    const Json unknown{{"code", "unknown-device"}, {"error", "That device is no longer paired."}};

    EXPECT_EQ(gm("POST", "/api/devices/approve", R"({"deviceId":"nope","allow":true})").second,
              unknown);
    // The approved device is returned without its tokenHash.
    auto approved =
        gm("POST", "/api/devices/approve", Json{{"deviceId", ids[0].id}, {"allow", true}}.dump());
    EXPECT_EQ(approved.first, 200);
    EXPECT_EQ(approved.second["device"]["name"], "One");
    EXPECT_FALSE(approved.second["device"].contains("tokenHash"));

    // allow false removes the device, and its token is then refused as revoked.
    EXPECT_EQ(
        gm("POST", "/api/devices/approve", Json{{"deviceId", ids[0].id}, {"allow", false}}.dump())
            .second,
        (Json{{"removed", true}}));
    EXPECT_EQ(device("/pair/v1/session", Json::object(), one).body["code"], "revoked");

    // An unknown id answers 404 even with scope and "all"; a numeric id falls through.
    EXPECT_EQ(gm("POST", "/api/devices/revoke",
                 R"({"deviceId":"nope","scope":"fraymark.player-view","all":true})")
                  .second,
              unknown);
    now += 7;
    // deviceId 5 is not a string, so the scope-wide revoke runs and takes the two remaining
    // devices.
    auto all = gm("POST", "/api/devices/revoke",
                  R"({"deviceId":5,"scope":"fraymark.player-view","all":true})");
    EXPECT_EQ(all.second, (Json{{"revoked", 2}}));
    auto snap = host->snapshot();
    EXPECT_TRUE(snap.devices.empty());
    // One, removed by the earlier denial, comes first, and the bulk revoke appends the other two.
    // revokedAt is the current now.
    ASSERT_EQ(snap.revoked.size(), 3u);
    EXPECT_EQ(snap.revoked[1].id, ids[2].id);  // reverse pairing order
    EXPECT_EQ(snap.revoked[2].id, ids[1].id);
    EXPECT_EQ(snap.revoked[2].revokedAt, now);
    EXPECT_EQ(device("/view/v1/state", Json{{"since", nullptr}}, three).body["code"], "revoked");

    // Nothing to revoke: answered without touching the file.
    const auto before = fileText(folder() / "display-devices.json");
    now += 100000;
    EXPECT_EQ(
        gm("POST", "/api/devices/revoke", R"({"scope":"fraymark.player-view","all":true})").second,
        (Json{{"revoked", 0}}));
    // Time moved on, yet the file is byte for byte the same, so it was not rewritten.
    EXPECT_EQ(fileText(folder() / "display-devices.json"), before);
    // The list never carries a digest.
    EXPECT_EQ(gm("GET", "/api/devices", "").second.dump().find("tokenHash"), std::string::npos);
}

TEST_F(DisplayHostTest, FailedSavesLeaveTheRegistryAsItWas) {
    build();
    auto one = pairOne("One");
    auto before = host->snapshot();
    fs::remove(folder() / "display-devices.json");
    // A directory where the registry file was makes every save fail.
    fs::create_directories(folder() / "display-devices.json" / "x");
    const auto id = before.devices[0].id;
    const Json storage{{"code", "host-storage"}, {"error", "The device list cannot be read."}};
    EXPECT_EQ(
        gm("POST", "/api/devices/approve", Json{{"deviceId", id}, {"allow", true}}.dump()).second,
        storage);
    EXPECT_EQ(
        gm("POST", "/api/devices/approve", Json{{"deviceId", id}, {"allow", false}}.dump()).first,
        503);
    EXPECT_EQ(gm("POST", "/api/devices/revoke", Json{{"deviceId", id}}.dump()).first, 503);
    EXPECT_EQ(
        gm("POST", "/api/devices/revoke", R"({"scope":"fraymark.player-view","all":true})").first,
        503);
    // The snapshot is unchanged and the device still has a working session.
    auto after = host->snapshot();
    EXPECT_EQ(after.devices, before.devices);
    EXPECT_EQ(after.revoked, before.revoked);
    EXPECT_EQ(device("/pair/v1/session", Json::object(), one).status, 200);
}

// A revoke whose folder cannot be synced after the rename is in the file all the same: it is
// answered as done, the device stays revoked, and a restart agrees.
TEST_F(DisplayHostTest, ARevokeWhoseFolderCannotBeSyncedStandsAsTheFileDoes) {
    build();
    auto one = pairOne("One");
    const auto id = host->snapshot().devices[0].id;
    // Runs in a death-test child, so the injected openat failure with O_DIRECTORY and EMFILE stays
    // out of the main test process. The child reports its results through the exit code and prints
    // the details to stderr.
    EXPECT_EXIT(
        {
            const bool installed = failSystemCall(SYS_openat, EMFILE, 2, O_DIRECTORY);
            auto revoked = gm("POST", "/api/devices/revoke", Json{{"deviceId", id}}.dump());
            const bool answered = revoked.first == 200;
            const bool gone =
                device("/pair/v1/session", Json::object(), one).body["code"] == "revoked";
            // The next save, here a pairing, does not bring it back.
            pairOne("Two");
            build();
            const auto devices = host->snapshot().devices;
            const bool afterRestart = devices.size() == 1 && devices[0].name == "Two";
            std::fprintf(stderr, "installed %d answered %d gone %d after restart %d", installed,
                         answered, gone, afterRestart);
            std::_Exit(installed && answered && gone && afterRestart ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DisplayHostTest, BrokenRegistryIsReportedToTheGameMaster) {
    fs::create_directories(folder());
    dir.write("Fraymark/display-devices.json", "{");
    build();
    // A registry that cannot be parsed shows in the list as hostStorage "unreadable".
    auto list = gm("GET", "/api/devices", "").second;
    EXPECT_EQ(list["hostStorage"], "unreadable");
    // Approve checks its body first, then the storage; revoke checks the storage first.
    EXPECT_EQ(gm("POST", "/api/devices/approve", R"({"deviceId":1})").first, 400);
    EXPECT_EQ(gm("POST", "/api/devices/approve", R"({"deviceId":"x","allow":true})").first, 503);
    EXPECT_EQ(gm("POST", "/api/devices/revoke", "{}").first, 503);
}

TEST_F(DisplayHostTest, PublishAndRollReachTheView) {
    build();
    auto token = pairOne();
    // since null asks for the current state, whose revision is kept for the next request.
    auto first = device("/view/v1/state", Json{{"since", nullptr}}, token).body;
    Json roster = Json::array({Json{{"id", "a"}, {"kind", "character"}, {"name", "Ann"}}});
    Json publish{{"showWholeOrder", false},
                 {"state", {{"roster", roster}, {"order", Json::array({"a"})}}}};
    auto published = gm("POST", "/api/view/publish", publish.dump());
    EXPECT_EQ(published.first, 200) << published.second;
    // Asking since the old revision after a publish gives a new revision and the state, not an
    // unchanged marker.
    auto after = device("/view/v1/state", Json{{"since", first["revision"]}}, token).body;
    EXPECT_NE(after["revision"], first["revision"]);
    EXPECT_FALSE(after.contains("unchanged"));
    // The view host judges its own bodies.
    EXPECT_GE(gm("POST", "/api/view/roll", "not json").first, 400);
}

}  // namespace
}  // namespace tolvane::testing
