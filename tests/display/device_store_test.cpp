/*
 * Unit tests for the display host's helper functions and for the device registry, which keeps
 * paired devices and revoked token hashes in display-devices.json. The helper tests feed fixed
 * inputs to name trimming and code drawing, and check the shapes of values from the system random
 * source. Each Registry test builds a registry that reads the fixture's mutable clock. Tests then
 * drive load(), prune() and save() and compare fields, log lines and the file's bytes. An
 * unreadable file must mark storage broken, log exactly one line and stay byte-for-byte as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "display/display_host.hpp"
#include "display/display_random.hpp"
#include "display/display_registry.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace tolvane {
namespace {

using Host = FraymarkDisplayHost;
namespace fs = std::filesystem;

// One day in milliseconds, the unit of every timestamp the registry stores.
constexpr std::int64_t day = 86400000;
// Two distinct 64-character lowercase hashes that load accepts; the cases below show that an
// uppercase digit or a 65th character is rejected.
const std::string hashA(64, 'a');
const std::string hashB(64, 'b');

// Reads at most 1 << 20 bytes. A failed read gives a marker string, so a comparison reports a
// mismatch instead of throwing.
std::string readAll(const fs::path& p) {
    auto r = files::readRegularFile(p, 1 << 20);
    return r.bytes ? *r.bytes : std::string("<unreadable>");
}

// Builds one approved device record whose last character is its closing brace; tests cut that
// brace off to append a key that overrides an earlier one. createdAt is fixed at 1.
std::string deviceJson(const std::string& id, const std::string& hash, std::int64_t lastSeen) {
    return R"({"id":")" + id +
           R"(","scope":"fraymark.player-view","name":"Tab","platform":"ios","appVersion":"1.0",)"
           R"("tokenHash":")" +
           hash + R"(","approved":true,"createdAt":1,"lastSeenAt":)" + std::to_string(lastSeen) +
           "}";
}

// Names are cut to at most 63 bytes without splitting a UTF-8 sequence. With 62 'a' plus a
// two-byte letter the total would be 64, so the whole letter goes and 62 bytes remain; with 61 'a'
// the letter ends exactly at 63 and is kept.
TEST(DisplayHelpers, TrimmedHostName) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {std::string(63, 'a'), std::string(63, 'a')},
        {std::string(64, 'a'), std::string(63, 'a')},
        {std::string(70, 'a'), std::string(63, 'a')},
        // "é" (two bytes) at bytes 63-64: cut before it, to 62 bytes.
        {std::string(62, 'a') + "\xC3\xA9", std::string(62, 'a')},
        {std::string(61, 'a') + "\xC3\xA9", std::string(61, 'a') + "\xC3\xA9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Host::trimmedHostName(c.in), c.out) << c.in;
}

// Each draw is four big-endian bytes. A draw at or above 4294000000 is thrown away and another is
// taken; otherwise the code is the value mod one million, padded to six digits. So 4294000000 is
// skipped, then 4293999999 gives 999999, and 1000000 gives 000000.
TEST(DisplayHelpers, CodeDrawRejectsTheTopOfTheRange) {
    // Packs a 32-bit value into four bytes, most significant first, the order codeFrom reads.
    auto bytesOf = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    struct Case {
        std::vector<std::uint32_t> draws;
        std::string code;
        std::size_t used;
    } cases[] = {
        {{4294000000u, 4293999999u}, "999999", 2},
        {{4294967295u, 7}, "000007", 2},
        {{7}, "000007", 1},
        {{1000000}, "000000", 1},
    };
    for (const auto& c : cases) {
        std::size_t next = 0;
        // Serves the draws in order and counts them; checking `used` proves that drawing stops at
        // the first accepted value.
        auto code = FraymarkDisplayRandom::codeFrom([&](std::size_t n) {
            EXPECT_EQ(n, 4u);
            return bytesOf(c.draws.at(next++));
        });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(next, c.used);
    }
}

// Tokens must parse as a hex digest, and two tokens must differ. Device ids are 36 lowercase
// characters with version digit 4 at index 14, and codes are six decimal digits.
TEST(DisplayHelpers, SystemRandomShapes) {
    const auto& r = FraymarkDisplayRandom::system();
    auto t1 = r.token(), t2 = r.token();
    EXPECT_TRUE(crypto::digestFromHex(t1));
    EXPECT_NE(t1, t2);
    auto id = r.deviceId();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    auto code = r.code();
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
}

TEST(DisplayHelpers, NowIsMillisecondsSince1970) {
    auto now = Host::nowMs();
    EXPECT_GT(now, 1700000000000);  // after 2023
    EXPECT_LT(now, 4102444800000);  // before 2100
}

// make() reads `now` through a lambda, so moving the clock later also moves it for registries that
// were already built.
class Registry : public ::testing::Test {
  protected:
    fs::path file() const { return dir / "display-devices.json"; }
    FraymarkDisplayRegistry make() {
        return FraymarkDisplayRegistry(dir.path(), [this] { return now; });
    }

    testing::TempFolder dir;
    std::int64_t now = 100 * day;
    testing::LogCapture log;
};

// Each case has one defect: an uppercase hash digit, an unknown or string version, no revoked
// list, a revoked entry without revokedAt, a 65-character hash, a fractional lastSeenAt or one too
// big for a signed 64-bit integer, a numeric approved flag, devices as an object, a non-object
// root, non-JSON, or an empty file. For every case save() must refuse, and lastSeenFlush must stay
// 0.
TEST_F(Registry, UnreadableFilesBreakTheStorageAndStayUntouched) {
    const std::string good = deviceJson("d1", hashA, 100 * day);
    const std::string cases[] = {
        R"({"version":1,"devices":[)" + deviceJson("d1", std::string(63, 'a') + "A", 1) +
            R"(],"revoked":[]})",
        R"({"version":2,"devices":[],"revoked":[]})",
        R"({"version":"1","devices":[],"revoked":[]})",
        R"({"version":1,"devices":[]})",
        R"({"version":1,"devices":[],"revoked":[{"id":"x","tokenHash":")" + hashA + R"("}]})",
        R"({"version":1,"devices":[],"revoked":[{"id":"x","tokenHash":")" + std::string(65, 'a') +
            R"(","revokedAt":1}]})",
        R"({"version":1,"devices":[)" + good.substr(0, good.size() - 1) +
            R"(,"lastSeenAt":1.0}],"revoked":[]})",
        R"({"version":1,"devices":[)" + good.substr(0, good.size() - 1) +
            R"(,"lastSeenAt":9223372036854775808}],"revoked":[]})",
        R"({"version":1,"devices":[)" + good.substr(0, good.size() - 1) +
            R"(,"approved":1}],"revoked":[]})",
        R"({"version":1,"devices":{},"revoked":[]})",
        R"([1,2])",
        "not json",
        "",
    };
    for (const auto& bytes : cases) {
        // Cleared for each case, so the single expected line comes from this load alone.
        log.clear();
        dir.write("display-devices.json", bytes);
        auto registry = make();
        registry.load();
        EXPECT_TRUE(registry.storageBroken) << bytes;
        EXPECT_TRUE(registry.devices.empty());
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << bytes;
        EXPECT_EQ(lines[0],
                  "[Fraymark display] display-devices.json could not be read; it is kept as it is "
                  "and pairing answers host-storage.");
        EXPECT_FALSE(registry.save());
        EXPECT_EQ(registry.lastSeenFlush, 0);
        EXPECT_EQ(readAll(file()), bytes);
    }
}

// A missing file means an empty registry, and load does not create it; a directory at the file's
// path counts as unreadable.
TEST_F(Registry, MissingFileIsEmptyAndAFolderInItsPlaceIsBroken) {
    auto registry = make();
    registry.load();
    EXPECT_FALSE(registry.storageBroken);
    EXPECT_FALSE(fs::exists(file()));
    fs::create_directories(file());
    auto other = make();
    other.load();
    EXPECT_TRUE(other.storageBroken);
}

// Unknown keys are skipped at the root, in devices and in revoked entries. A lastSeenAt at the
// signed 64-bit maximum loads and is kept, although it lies far past now.
TEST_F(Registry, ExtraKeysAreIgnoredAndLargeTimesRead) {
    dir.write("display-devices.json",
              R"({"version":1,"extra":[1],"devices":[)" +
                  deviceJson("d1", hashA, 9223372036854775807).insert(1, R"("more":{},)") +
                  R"(],"revoked":[{"id":"r","tokenHash":")" + hashB + R"(","revokedAt":)" +
                  std::to_string(now + 5) + R"(,"why":1}]})");
    auto registry = make();
    registry.load();
    ASSERT_FALSE(registry.storageBroken);
    ASSERT_EQ(registry.devices.size(), 1u);
    EXPECT_EQ(registry.devices[0].lastSeenAt, 9223372036854775807);  // future: kept
    EXPECT_EQ(registry.devices[0].name, "Tab");
    EXPECT_TRUE(registry.devices[0].approved);
    ASSERT_EQ(registry.revoked.size(), 1u);
    EXPECT_EQ(registry.revoked[0].revokedAt, now + 5);
}

// An entry survives when its time is at least now - idleLimitMs. One millisecond older is dropped,
// and so is the 64-bit minimum. Only a load that drops something rewrites the file, and that write
// sets lastSeenFlush to now.
TEST_F(Registry, LoadPrunesIdleDevicesAndRewritesOnlyWhenSomethingWent) {
    const std::int64_t limit = FraymarkDisplayRegistry::idleLimitMs;
    const std::string keepAll = R"({"version":1,"devices":[)" +
                                deviceJson("edge", hashA, now - limit) + R"(],"revoked":[]})";
    dir.write("display-devices.json", keepAll);
    auto kept = make();
    kept.load();
    EXPECT_EQ(kept.devices.size(), 1u);
    EXPECT_EQ(readAll(file()), keepAll);  // nothing dropped, nothing written
    EXPECT_EQ(kept.lastSeenFlush, 0);

    dir.write("display-devices.json",
              R"({"version":1,"devices":[)" + deviceJson("old", hashA, now - limit - 1) + "," +
                  deviceJson("edge", hashB, now - limit) + "," +
                  deviceJson("ancient", hashA, std::numeric_limits<std::int64_t>::min()) +
                  R"(],"revoked":[{"id":"r1","tokenHash":")" + hashA + R"(","revokedAt":)" +
                  std::to_string(now - limit - 1) + R"(},{"id":"r2","tokenHash":")" + hashA +
                  R"(","revokedAt":)" + std::to_string(now - limit) + "}]}");
    auto pruned = make();
    pruned.load();
    ASSERT_EQ(pruned.devices.size(), 1u);
    EXPECT_EQ(pruned.devices[0].id, "edge");
    ASSERT_EQ(pruned.revoked.size(), 1u);
    EXPECT_EQ(pruned.revoked[0].id, "r2");
    EXPECT_EQ(pruned.lastSeenFlush, now);
    // A fresh load of the rewritten file must give exactly the pruned lists.
    auto reread = make();
    reread.load();
    EXPECT_EQ(reread.devices, pruned.devices);
    EXPECT_EQ(reread.revoked, pruned.revoked);
}

// prune() keeps the 64 revoked entries with the latest revokedAt, oldest first. Sorted by time,
// the six oldest are r0 to r4 and tieFirst, so of the tied pair the one later in the list stays
// and comes first.
TEST_F(Registry, RevokedListKeepsTheNewestSixtyFour) {
    auto registry = make();
    // 70 recent entries; the sixth and seventh oldest share a time and sit last in the list.
    for (int i = 0; i < 68; ++i) {
        registry.revoked.push_back({"r" + std::to_string(i), hashA, now - 1000 + i * 10});
    }
    registry.revoked.push_back({"tieFirst", hashA, now - 1000 + 45});
    registry.revoked.push_back({"tieSecond", hashA, now - 1000 + 45});
    registry.prune();
    ASSERT_EQ(registry.revoked.size(), 64u);
    EXPECT_EQ(registry.revoked.front().id, "tieSecond");
    EXPECT_EQ(registry.revoked[1].id, "r5");
    EXPECT_EQ(registry.revoked.back().id, "r67");
}

// save() writes the file with owner-only 0600 permissions and moves lastSeenFlush to now. A name
// with quotes, a slash and a non-ASCII letter must come back unchanged.
TEST_F(Registry, SaveRoundTripsAndMovesTheFlushTime) {
    auto registry = make();
    registry.devices.push_back({"id-1", "fraymark.player-view", "Tab \"1\" / é", "android",
                                "1.2.3.4", hashA, false, 5, now - 9});
    registry.revoked.push_back({"id-0", hashB, now - 7});
    ASSERT_TRUE(registry.save());
    EXPECT_EQ(registry.lastSeenFlush, now);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = make();
    back.load();
    EXPECT_EQ(back.devices, registry.devices);
    EXPECT_EQ(back.revoked, registry.revoked);

    // A failed write keeps the flush time and the old file.
    now += 5;
    // A non-empty directory at the file's path cannot be replaced, so this save fails.
    fs::remove(file());
    fs::create_directories(file() / "x");
    EXPECT_FALSE(registry.save());
    EXPECT_EQ(registry.lastSeenFlush, now - 5);
}

}  // namespace
}  // namespace tolvane
