#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/saturating.hpp"
#include "support/log_capture.hpp"
#include "support/system_calls.hpp"
#include "support/test_env.hpp"

namespace tolvane {
namespace {

// Sets an environment variable for the test's duration.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() { ::unsetenv(name_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
};

TEST(Crypto, DigestsCompareAndRandom) {
    EXPECT_EQ(crypto::sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(crypto::constantTimeEquals("same", "same"));
    EXPECT_FALSE(crypto::constantTimeEquals("same", "sane"));
    EXPECT_FALSE(crypto::constantTimeEquals("same", "same "));
    auto a = crypto::uuid();
    auto b = crypto::uuid();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    ASSERT_EQ(a->size(), 36u);
    EXPECT_EQ((*a)[14], '4');
    EXPECT_EQ(a->find_first_not_of("0123456789ABCDEF-"), std::string::npos);
}

TEST(Crypto, DigestsInHexAndTheirComparison) {
    const auto digest = crypto::sha256("abc");
    const std::string text = crypto::hex(digest.data(), digest.size());
    EXPECT_EQ(text, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(crypto::digestFromHex(text), digest);
    // 63 hex digits and one more character.
    const auto last = [](char c) {
        std::string text(64, 'a');
        text.back() = c;
        return text;
    };
    for (const std::string& bad : {std::string(62, 'a'), std::string(66, 'a'), last('A'), last('g'),
                                   last('\0'), std::string()}) {
        EXPECT_EQ(crypto::digestFromHex(bad), std::nullopt) << bad;
    }
    auto other = digest;
    other[31] ^= 1;
    EXPECT_TRUE(crypto::constantTimeEquals(digest, digest));
    EXPECT_FALSE(crypto::constantTimeEquals(other, digest));
    const std::vector<std::uint8_t> shorter(digest.begin(), digest.end() - 1);
    EXPECT_FALSE(crypto::constantTimeEquals(shorter, digest));
    EXPECT_TRUE(crypto::constantTimeEquals(std::span<const std::uint8_t>(),
                                           std::span<const std::uint8_t>()));
}

// Without SHA-256 (an OpenSSL configuration that offers only the null provider) every digest
// would be zeros and any token would match: the program stops instead, with a log line.
TEST(CryptoDeathTest, ADigestThatCannotBeComputedStopsTheProgram) {
    // A fresh process, so that OpenSSL reads the configuration as it starts.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::TempFolder dir;
    dir.write("openssl.cnf",
              "openssl_conf = init\n[init]\nproviders = providers\n"
              "[providers]\nnull = null\n[null]\nactivate = 1\n");
    ScopedVariable configuration("OPENSSL_CONF", (dir / "openssl.cnf").string());
    EXPECT_DEATH(
        {
            log::alsoToStandardError(true);
            crypto::sha256Hex("token");
        },
        "\\[Tolvane\\] SHA-256 is not available\\.");
}

TEST(Saturating, PinsAtTheEndsOfTheRangeWithTheRightSign) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const struct {
        std::int64_t a, b, sum, difference;
    } cases[] = {
        {10, 3, 13, 7},          {3, 10, 13, -7},     {1, min, min + 1, max},
        {-2, max, max - 2, min}, {max, min, -1, max}, {max, 1, max, max - 1},
        {min, -1, min, min + 1}, {min, max, -1, min},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(saturatingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(saturatingSub(c.a, c.b), c.difference) << c.a << " - " << c.b;
    }
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    testing::TempFolder dir;
    auto file = dir / "state.json";
    ASSERT_TRUE(files::atomicWrite(file, "one"));
    ASSERT_TRUE(files::atomicWrite(file, ""));
    EXPECT_EQ(*files::readRegularFile(file, 100).bytes, "");
    ASSERT_TRUE(files::atomicWrite(file, "two"));
    EXPECT_EQ(*files::readRegularFile(file, 100).bytes, "two");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(Files, FailedWriteKeepsTheOldFile) {
    testing::TempFolder dir;
    // A folder where the file should be: rename fails, and nothing is left behind.
    std::filesystem::create_directories(dir / "taken" / "inner");
    EXPECT_FALSE(files::atomicWrite(dir / "taken", "x"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken" / "inner"));
    EXPECT_FALSE(files::atomicWrite(dir / "missing-folder" / "f", "x"));
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

// A folder that cannot be synced after the rename (not opened, or its fsync fails) leaves the
// new file in place: the write counts as done, as the file now is, and the failed sync is
// logged. A new folder whose entry may not outlast a power cut is reported as not made.
TEST(Files, AFolderSyncFailingAfterTheRenameLeavesTheWriteDone) {
    testing::TempFolder dir;
    dir.write("state.json", "old");
    const struct {
        const char* name;
        std::function<bool()> fault;
    } faults[] = {
        {"folder not opened",
         [] { return testing::failSystemCall(SYS_openat, EMFILE, 2, O_DIRECTORY); }},
        {"folder fsync fails",
         // The temporary file's fsync runs before any folder is opened: only the calls on a
         // descriptor of a folder fail.
         [] {
             return testing::watchSystemCalls({SYS_fsync}, [](long, const long* args) {
                 struct stat st {};
                 return ::fstat(static_cast<int>(args[0]), &st) == 0 && S_ISDIR(st.st_mode) ? EIO
                                                                                            : 0;
             });
         }},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        EXPECT_EXIT(
            {
                testing::LogCapture log;
                const bool installed = f.fault();
                const bool wrote = files::atomicWrite(dir / "state.json", "new");
                const bool inPlace = files::readRegularFile(dir / "state.json", 10).bytes == "new";
                const bool logged =
                    log.lines().size() == 1 &&
                    log.lines()[0].find("Could not sync the folder of") != std::string::npos;
                const bool made = files::ensureFolder(dir / "new" / "inner");
                std::fprintf(stderr, "installed %d wrote %d in place %d logged %d made %d",
                             installed, wrote, inPlace, logged, made);
                std::_Exit(installed && wrote && inPlace && logged && !made ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
    // A failure before the rename is a failed write: the temporary file's own fsync.
    dir.write("state.json", "old");
    EXPECT_EXIT(
        {
            const bool installed = testing::failSystemCall(SYS_fsync, EIO);
            const bool wrote = files::atomicWrite(dir / "state.json", "new");
            const bool kept = files::readRegularFile(dir / "state.json", 10).bytes == "old";
            std::_Exit(installed && !wrote && kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Without a fault both succeed.
    EXPECT_TRUE(files::atomicWrite(dir / "state.json", "new"));
    EXPECT_TRUE(files::ensureFolder(dir / "other" / "inner"));
}

TEST(Files, StaleTemporariesOfOneFileAreRemoved) {
    testing::TempFolder dir;
    const std::string id = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
    const struct {
        std::string name;
        bool removed;
    } cases[] = {
        {".state.json." + id + ".tmp", true},
        {".state.json." + id + ".tmp.keep", false},
        {".state.json.0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.tmp", false},  // not ours
        {".state.json.short.tmp", false},
        {".other.json." + id + ".tmp", false},
        {"state.json." + id + ".tmp", false},
        {"state.json", false},
    };
    for (const auto& c : cases) dir.write(c.name, "x");
    // A folder of that name is not a file that a write left behind.
    std::filesystem::create_directories(dir / (".state.json." + id.substr(0, 35) + "0.tmp"));
    files::removeStaleTemporaries(dir / "state.json");
    for (const auto& c : cases)
        EXPECT_EQ(!std::filesystem::exists(dir / c.name), c.removed) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(dir / (".state.json." + id.substr(0, 35) + "0.tmp")));
    // A write's own temporary file has the removed form.
    ASSERT_TRUE(files::atomicWrite(dir / "state.json", "y"));
}

TEST(Files, ReadsOnlyBoundedRegularFiles) {
    testing::TempFolder dir;
    dir.write("small", "12345");
    EXPECT_EQ(*files::readRegularFile(dir / "small", 5).bytes, "12345");
    EXPECT_EQ(files::readRegularFile(dir / "small", 4).error, files::ReadError::tooLarge);
    EXPECT_EQ(files::readRegularFile(dir / "none", 4).error, files::ReadError::missing);
    EXPECT_EQ(files::readRegularFile(dir.path(), 4).error, files::ReadError::notRegular);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(files::readRegularFile(dir / "pipe", 4).error, files::ReadError::notRegular);
    EXPECT_EQ(files::readRegularFile("/dev/zero", 4).error, files::ReadError::notRegular);
}

TEST(Files, SupportFoldersFollowXdg) {
    testing::TempFolder dir;
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    EXPECT_EQ(files::supportFolder(), dir / "Dunmarrow" / "Fraymark");
    EXPECT_EQ(files::suiteFolder(), dir / "Tolvane");
    ASSERT_TRUE(files::ensureFolder(files::supportFolder()));
    struct stat st {};
    ASSERT_EQ(::stat(files::supportFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(files::dataHome(), files::homeFolder() / ".local/share");
}

}  // namespace
}  // namespace tolvane
