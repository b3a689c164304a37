/*
 * Tests the display host's lifecycle on the DisplayHostTest fixture: starting from the saved
 * listening setting, reset, shutdown, restart, the folder's permissions and which loopback paths
 * it answers. Each test calls build() before touching host, then drives it through host methods
 * and the gm and device request helpers. The assertions read the fake listener's starts and stops
 * counters, holdStops, the captured log and the files under folder(). Tests that rebuild within
 * one body assign a fresh FakeListener first, so its counters and flags start over for the new
 * host.
 */
#include <sys/stat.h>

#include <filesystem>

#include "core/files.hpp"
#include "display_host_fixture.hpp"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;
using Host = FraymarkDisplayHost;

// Only the JSON boolean true under "listening" starts the listener. A number, a string, an empty
// object, an array, unparsable text and a missing file all leave it unstarted, and none of them
// writes a log line.
TEST_F(DisplayHostTest, StartIfSavedTrustsOnlyExactlyTrue) {
    struct Case {
        std::optional<std::string> file;  // nothing: no file
        bool starts;
    } cases[] = {
        {R"({"listening":true})", true},
        {R"({"listening":1})", false},
        {R"({"listening":"true"})", false},
        {"{}", false},
        {"[true]", false},
        {"garbage", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh listener and an emptied folder, so no count or file from
        // the previous case carries over into the next.
        listener = FakeListener{};
        fs::remove_all(folder());
        fs::create_directories(folder());
        if (c.file) dir.write("Fraymark/display-settings.json", *c.file);
        build();
        host->startIfSaved();
        // The second startIfSaved comes before finish, so it checks that a start still in progress
        // is not started again.
        host->startIfSaved();  // before the listener reports: still one start
        EXPECT_EQ(listener.starts, c.starts ? 1 : 0) << c.file.value_or("<none>");
        if (c.starts) {
            // After the fake listener reports success, the snapshot shows listening, and a further
            // startIfSaved while already listening still leaves the start count at one.
            listener.finish(true);
            EXPECT_TRUE(host->snapshot().listening);
            host->startIfSaved();
            EXPECT_EQ(listener.starts, 1);
        }
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DisplayHostTest, PortTakenAtLaunchIsLoggedAndTheSettingKept) {
    fs::create_directories(folder());
    dir.write("Fraymark/display-settings.json", R"({"listening":true})");
    // With result false the listener's start fails, so the host must log exactly one line and
    // report not listening.
    listener.result = false;
    build();
    host->startIfSaved();
    EXPECT_FALSE(host->snapshot().listening);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "[Fraymark display] port 8768 is in use; the player display for devices stays off "
              "until it is turned on again.");
    // The file still holds exactly what was written, so a failed start at launch does not turn the
    // saved setting off for later launches.
    EXPECT_EQ(*files::readRegularFile(folder() / "display-settings.json", 100).bytes,
              R"({"listening":true})");
}

// A reset returns how many devices it removed, matching localResetCount just before. It clears
// devices, listening, the invite and claim windows, and deletes both files. A second reset with
// sharing already off returns 0 and does not stop the listener again, yet it still ends the sleep
// hold once more.
TEST_F(DisplayHostTest, ResetForgetsEverything) {
    build();
    pairOne("One");
    pairOne("Two");
    EXPECT_EQ(host->localResetCount(), 2);
    // Taken after the pairings, so the hold-stop checks count only the stops that the two resets
    // cause.
    const int holdStopsBefore = holdStops;
    EXPECT_EQ(host->resetLocalData(), 2);
    auto snap = host->snapshot();
    EXPECT_TRUE(snap.devices.empty());
    EXPECT_FALSE(snap.listening);
    EXPECT_FALSE(snap.inviteOpen);
    EXPECT_EQ(snap.claimWindows, 0u);
    EXPECT_EQ(listener.stops, 1);  // sharing was on
    EXPECT_EQ(holdStops, holdStopsBefore + 1);
    EXPECT_FALSE(fs::exists(folder() / "display-devices.json"));
    EXPECT_FALSE(fs::exists(folder() / "display-settings.json"));
    // Sharing off: no stop, but the sleep hold still ends.
    EXPECT_EQ(host->resetLocalData(), 0);
    EXPECT_EQ(listener.stops, 1);
    EXPECT_EQ(holdStops, holdStopsBefore + 2);
}

// An unreadable registry marks storage as broken. A reset then returns 0 devices, clears the
// broken flag and deletes the file.
TEST_F(DisplayHostTest, ResetClearsABrokenRegistry) {
    fs::create_directories(folder());
    dir.write("Fraymark/display-devices.json", "{broken");
    build();
    ASSERT_TRUE(host->snapshot().storageBroken);
    EXPECT_EQ(host->resetLocalData(), 0);
    EXPECT_FALSE(host->snapshot().storageBroken);
    EXPECT_FALSE(fs::exists(folder() / "display-devices.json"));
}

// When the registry file cannot be removed, the reset returns nullopt and the device list stays as
// it was. Sharing still ends: listening and the invite are off, the settings file is gone, and the
// listener and the sleep hold each stop once.
TEST_F(DisplayHostTest, FailedResetKeepsTheListsButEndsSharing) {
    build();
    pairOne("One");
    auto before = host->snapshot();
    // A folder in the registry's place cannot be removed by a non-recursive removal.
    fs::remove(folder() / "display-devices.json");
    // The nested child makes the directory non-empty, so the registry path can no longer be
    // removed.
    fs::create_directories(folder() / "display-devices.json" / "x");
    EXPECT_EQ(host->resetLocalData(), std::nullopt);
    auto after = host->snapshot();
    EXPECT_EQ(after.devices, before.devices);
    EXPECT_FALSE(after.listening);
    EXPECT_FALSE(after.inviteOpen);
    EXPECT_FALSE(fs::exists(folder() / "display-settings.json"));
    EXPECT_EQ(listener.stops, 1);
    EXPECT_EQ(holdStops, 1);
}

// The host's folder is created with mode 0700. Leftover files named "." plus a file name plus an
// id plus ".tmp" are removed both when a new host loads its files and when the host resets.
TEST_F(DisplayHostTest, FolderIsPrivateAndLeftoversOfInterruptedWritesGo) {
    const std::string id = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
    const std::string leftovers[] = {".display-devices.json." + id + ".tmp",
                                     ".display-settings.json." + id + ".tmp"};
    build();
    struct stat st {};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    // The mask keeps only the permission bits, dropping the file-type bits that st_mode also
    // carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Left behind by a crash: removed when the host loads its files, and when it resets.
    for (const auto& name : leftovers) dir.write("Fraymark/" + name, R"({"devices":[]})");
    build();
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(folder() / name)) << name;
    for (const auto& name : leftovers) dir.write("Fraymark/" + name, R"({"devices":[]})");
    ASSERT_TRUE(host->resetLocalData());
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(folder() / name)) << name;
}

// Shutdown always ends the sleep hold, but it stops the listener only when sharing is on. Turning
// sharing on through the API saves the setting, and shutdown keeps that file.
TEST_F(DisplayHostTest, ShutdownStopsOnlyWhatRuns) {
    build();
    host->shutdown();
    EXPECT_EQ(listener.stops, 0);
    EXPECT_EQ(holdStops, 1);
    gm("POST", "/api/devices/listening", R"({"enabled":true})");
    host->shutdown();
    EXPECT_EQ(listener.stops, 1);
    EXPECT_EQ(holdStops, 2);
    EXPECT_FALSE(host->snapshot().listening);
    // The saved setting stays, so the next launch shares again.
    EXPECT_EQ(*files::readRegularFile(folder() / "display-settings.json", 100).bytes,
              R"({"listening":true})");
}

// Paths are matched by prefix with case kept. "/api/devices" matches bare or followed by "/",
// "/api/view" only with its trailing slash, and pairing and view paths only under v1. A longer
// word such as "/api/devicesx" does not match.
TEST_F(DisplayHostTest, LoopbackPathsOfTheHost) {
    build();
    for (const char* path : {"/api/devices", "/api/devices/", "/api/devices/x", "/api/view/",
                             "/api/view/publish", "/pair/v1/info", "/view/v1/state"}) {
        EXPECT_TRUE(host->handlesLoopback(path)) << path;
    }
    for (const char* path : {"/api/devicesx", "/api/view", "/view/v1", "/API/devices", "/",
                             "/api/device", "/pair/v2/info"}) {
        EXPECT_FALSE(host->handlesLoopback(path)) << path;
    }
}

// Paired devices, revocations and the listening setting all survive a shutdown and a new host.
// With immediate set, startIfSaved is listening right after the call, with no finish needed. The
// kept device still gets a session, and the revoked one is answered with "revoked".
TEST_F(DisplayHostTest, RestartKeepsDevicesRevocationsAndTheSetting) {
    build();
    auto kept = pairOne("Kept");
    auto gone = pairOne("Gone");
    // The test relies on devices[1] being the device paired as "Gone".
    auto id = host->snapshot().devices[1].id;
    gm("POST", "/api/devices/revoke", Json{{"deviceId", id}}.dump());
    host->shutdown();
    host.reset();
    listener = FakeListener{};
    listener.immediate = true;
    build();
    host->startIfSaved();
    EXPECT_TRUE(host->snapshot().listening);
    EXPECT_EQ(device("/pair/v1/session", Json::object(), kept).status, 200);
    EXPECT_EQ(device("/pair/v1/session", Json::object(), gone).body["code"], "revoked");
}

// Every address the host lists is not a 127. loopback address, has no colon so it is IPv4, and
// passes peerAllowed with an empty second argument.
TEST(DisplayAddresses, OnlyPrivateIPv4) {
    for (const auto& a : Host::privateAddresses()) {
        EXPECT_FALSE(a.starts_with("127.")) << a;
        EXPECT_EQ(a.find(':'), std::string::npos) << a;
        EXPECT_TRUE(FraymarkDeviceGuard::peerAllowed(a, {})) << a;
    }
}

}  // namespace
}  // namespace tolvane::testing
