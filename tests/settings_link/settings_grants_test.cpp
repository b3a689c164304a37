/*
 * Tests FraymarkSettingsGrants, which turns a short-lived pairing code into a bearer token and
 * keeps a single grant file in its folder, with a clock the fixture drives through now. The tests
 * start pairing, exchange the code, and then check authorize, current and revoke against what is
 * on disk: the file's exact bytes and permissions, how it treats malformed or expired contents,
 * and how it behaves when file system calls fail. Two tests run their body in a child process
 * through EXPECT_EXIT, because they use up descriptors or make a system call fail.
 */
#include "settings_link/settings_grants.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "support/descriptors.hpp"
#include "support/system_calls.hpp"
#include "support/test_env.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Outcome = FraymarkGrantExchange::Outcome;
using RevokeOutcome = FraymarkSettingsGrants::Revoke::Outcome;

constexpr std::int64_t noon = 1769860800000;  // 2026-01-31T12:00:00Z
const std::string installation = "6f1c2b9e-3a4d-4e5f-8a7b-1c2d3e4f5a6b";
const std::string otherInstallation = "0b0b0b0b-1111-4222-8333-444455556666";

// Reads at most 1 << 20 bytes and returns "<unreadable>" instead of nothing, so a missing file
// never compares equal to an expected content.
std::string readAll(const fs::path& path) {
    return files::readRegularFile(path, 1 << 20).bytes.value_or("<unreadable>");
}

struct GrantsTest : ::testing::Test {
    testing::TempFolder dir;
    fs::path folder = dir / "support";
    std::int64_t now = noon;
    // The clock lambda reads now on every call, so a test moves time just by assigning now between
    // calls.
    FraymarkSettingsGrants grants{folder, [this] { return now; }};

    // Pairs and returns the token.
    std::string pair(const std::string& who = installation) {
        // The exchange must come from the installation that started pairing; if it is refused, the
        // EXPECT records a failure and the empty or unused token is still returned.
        auto code = grants.startPairing(who).code;
        auto result = grants.exchange(who, code);
        EXPECT_EQ(result.outcome, Outcome::granted);
        return result.token;
    }
    bool exists() const {
        // lstat does not follow links, so a symbolic link at the grant path counts as existing
        // even if its target is gone.
        struct stat st {};
        return ::lstat(grants.file().c_str(), &st) == 0;
    }
};

TEST_F(GrantsTest, CodesAndTokensHaveTheirForms) {
    auto pairing = grants.startPairing(installation);
    // A code lives 300000 ms from the moment pairing starts.
    EXPECT_EQ(pairing.expiresMs, noon + 300000);
    const auto code = pairing.code;
    // 69 characters are the five-character prefix plus 64 upper-case hex digits.
    ASSERT_EQ(code.size(), 69u);
    EXPECT_EQ(code.substr(0, 5), "tsp1.");
    EXPECT_EQ(code.find_first_not_of("0123456789ABCDEF", 5), std::string::npos);

    auto result = grants.exchange(installation, code);
    ASSERT_EQ(result.outcome, Outcome::granted);
    ASSERT_EQ(result.token.size(), 69u);
    EXPECT_EQ(result.token.substr(0, 5), "tst1.");
    EXPECT_EQ(result.token.find_first_not_of("0123456789ABCDEF", 5), std::string::npos);
    EXPECT_EQ(result.installation, installation);
    EXPECT_EQ(result.operations, FraymarkSettingsGrants::operations());
    // expiresAt is in seconds: noon / 1000 plus 7776000 seconds, which is ninety days.
    EXPECT_EQ(result.expiresAt, noon / 1000 + 7776000);
    // Nothing secret reaches the disk.
    const std::string stored = readAll(grants.file());
    // Only the hex part after the prefix is searched, because that part is what identifies this
    // token or code; the file holds the token's SHA-256 digest instead, as the next test checks.
    EXPECT_EQ(stored.find(result.token.substr(5)), std::string::npos);
    EXPECT_EQ(stored.find(code.substr(5)), std::string::npos);
}

TEST_F(GrantsTest, FileHoldsSortedKeysWholeSecondsAndIsPrivate) {
    now = noon + 999;  // issued at the whole second before
    auto result = grants.exchange(installation, grants.startPairing(installation).code);
    ASSERT_EQ(result.outcome, Outcome::granted);
    // The expected text has its keys in sorted order and no spaces, times in whole UTC seconds,
    // and the token only as its lower-case SHA-256 digest.
    EXPECT_EQ(readAll(grants.file()),
              R"({"expiresAt":"2026-05-01T12:00:00Z","grantId":")" + result.grantId +
                  R"(","issuedAt":"2026-01-31T12:00:00Z","operations":["inspect","reset-commit",)"
                  R"("reset-preview","status"],"settingsInstallationId":")" +
                  installation + R"(","tokenHash":")" + crypto::sha256Hex(result.token) +
                  R"(","version":1})");
    struct stat st {};
    ASSERT_EQ(::stat(grants.file().c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, leaving owner-only read and write on the file
    // and owner-only access on the folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Only the grant file: no temporary file is left behind.
    int entries = 0;
    // Counting every entry catches a leftover file whatever its name.
    for ([[maybe_unused]] auto& e : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(grants.current()->grantId, result.grantId);
}

TEST_F(GrantsTest, ExchangeRejectsWhatIsNotTheLivePendingCode) {
    struct Case {
        const char* name;
        std::int64_t exchangeAfterMs;
        bool secondPairing;  // a newer code replaces the first
        bool otherInstallation;
        Outcome expected;
    };
    // 299999 ms after pairing still grants and 300000 does not, so a code stops working at exactly
    // its lifetime.
    const Case cases[] = {
        {"just in time", 299999, false, false, Outcome::granted},
        {"expired", 300000, false, false, Outcome::rejected},
        {"replaced", 0, true, false, Outcome::rejected},
        {"other installation", 0, false, true, Outcome::rejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same store serves every case, so each case's startPairing replaces the code left
        // pending by the case before.
        now = noon;
        auto code = grants.startPairing(installation).code;
        if (c.secondPairing) grants.startPairing(installation);
        now = noon + c.exchangeAfterMs;
        auto who = c.otherInstallation ? otherInstallation : installation;
        EXPECT_EQ(grants.exchange(who, code).outcome, c.expected);
    }
}

TEST_F(GrantsTest, CodeIsUsedOnceAndSurvivesRefusalsAndFailedSaves) {
    // With no code pending, even an empty code is refused.
    EXPECT_EQ(grants.exchange(installation, "").outcome, Outcome::rejected);  // none pending
    auto code = grants.startPairing(installation).code;
    EXPECT_EQ(grants.exchange(otherInstallation, code).outcome, Outcome::rejected);
    // A code with one extra digit is refused, and like the wrong installation above it does not
    // use up the pending code.
    EXPECT_EQ(grants.exchange(installation, code + "0").outcome, Outcome::rejected);

    // A non-empty folder where the file goes: the save fails and the code still works.
    fs::create_directories(grants.file() / "inner");
    // The save fails because a non-empty folder sits at the file path; the folder is left
    // untouched and the code stays pending, so after the folder is removed the same code grants
    // once and is refused the second time.
    EXPECT_EQ(grants.exchange(installation, code).outcome, Outcome::storageFailed);
    EXPECT_TRUE(fs::is_directory(grants.file() / "inner"));
    fs::remove_all(grants.file());
    EXPECT_EQ(grants.exchange(installation, code).outcome, Outcome::granted);
    EXPECT_EQ(grants.exchange(installation, code).outcome, Outcome::rejected);
}

TEST_F(GrantsTest, AuthorizationNeedsTheExactBearerTokenAndInstallation) {
    const std::string token = pair();
    using namespace std::string_literals;
    // Only the exact scheme "Bearer", one space and the full token pass. Each other case changes
    // one thing: the case of the scheme, an extra or missing space, another scheme, a trailing NUL
    // (kept in the string by the s literal), a truncated token, no header, another installation,
    // the id with a trailing space, or an empty id.
    const struct {
        std::string installation;
        std::optional<std::string> authorization;
        bool expected;
    } cases[] = {
        {installation, "Bearer " + token, true},
        {installation, "bearer " + token, false},
        {installation, "Bearer  " + token, false},
        {installation, "Bearer" + token, false},
        {installation, "Basic " + token, false},
        {installation, "Bearer " + token + "\0"s, false},
        {installation, "Bearer " + token.substr(0, 68), false},
        {installation, std::nullopt, false},
        {otherInstallation, "Bearer " + token, false},
        {text::asciiLower(installation) + " ", "Bearer " + token, false},
        {"", "Bearer " + token, false},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> header;
        if (c.authorization) header = *c.authorization;
        EXPECT_EQ(grants.authorize(c.installation, header), c.expected)
            << c.installation << " / " << c.authorization.value_or("(none)");
    }
    EXPECT_TRUE(exists());  // refusals leave a valid grant alone
}

TEST_F(GrantsTest, BrokenOrExpiredFilesAreDeletedAtTheNextRead) {
    const std::string token = pair();
    // good is the file as pair() wrote it; with and without each change one key, so every case
    // differs from a valid file in a single field.
    const Json good = *json::parseObject(readAll(grants.file()));
    auto with = [&](const char* key, Json value) {
        Json changed = good;
        changed[key] = std::move(value);
        return json::write(changed);
    };
    auto without = [&](const char* key) {
        Json changed = good;
        changed.erase(key);
        return json::write(changed);
    };
    const std::string hash = good["tokenHash"];
    // The kept cases show that version 1.0 is read as 1 and that an expiry written with a +02:00
    // offset for the same instant is accepted. Every other case is refused: bad JSON shape, a
    // wrong version type or value, an installation or grant id not in the expected form, a wrong
    // digest case or length, a trailing line break, bad operations, fractional seconds, a missing
    // field, or an expiry at or before now.
    const struct {
        const char* name;
        std::string bytes;
        bool kept;
    } cases[] = {
        {"valid", json::write(good), true},
        {"version 1.0", with("version", 1.0), true},
        {"expiry with an offset", with("expiresAt", "2026-05-01T14:00:00+02:00"), true},
        {"not JSON", "{", false},
        {"empty", "", false},
        {"array", "[" + json::write(good) + "]", false},
        {"version text", with("version", "1"), false},
        {"version true", with("version", true), false},
        {"version 2", with("version", 2), false},
        {"no version", without("version"), false},
        {"upper-case installation",
         with("settingsInstallationId", "6F1C2B9E-3A4D-4E5F-8A7B-1C2D3E4F5A6B"), false},
        {"installation without hyphens",
         with("settingsInstallationId", "6f1c2b9e3a4d4e5f8a7b1c2d3e4f5a6b"), false},
        {"installation in braces", with("settingsInstallationId", "{" + installation + "}"), false},
        {"grant id not a UUID", with("grantId", "grant"), false},
        {"upper-case digest", with("tokenHash", "A" + hash.substr(1)), false},
        {"63 digits", with("tokenHash", hash.substr(1)), false},
        {"65 digits", with("tokenHash", hash + "0"), false},
        {"digest and a line break", with("tokenHash", hash + "\n"), false},
        {"operations not texts", with("operations", Json::array({1})), false},
        {"operations not a list", with("operations", "status"), false},
        {"fraction of a second", with("issuedAt", "2026-01-31T12:00:00.5Z"), false},
        {"no issue date", without("issuedAt"), false},
        {"expired", with("expiresAt", "2026-01-31T11:59:59Z"), false},
        {"expires now", with("expiresAt", "2026-01-31T12:00:00Z"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // atomicWrite puts the case's bytes in place each round; authorize then reads them and
        // deletes a broken or expired file.
        ASSERT_TRUE(files::atomicWrite(grants.file(), c.bytes));
        EXPECT_EQ(grants.authorize(installation, "Bearer " + token), c.kept);
        EXPECT_EQ(exists(), c.kept);
        // The bytes are written again because authorize may have deleted them; revoke by the other
        // installation then reports mismatch for a valid grant, and reports removed for a broken
        // one after deleting it.
        ASSERT_TRUE(files::atomicWrite(grants.file(), c.bytes));
        EXPECT_EQ(grants.revoke(otherInstallation).outcome,
                  c.kept ? RevokeOutcome::mismatch : RevokeOutcome::removed);
        EXPECT_EQ(exists(), c.kept);
    }
}

// Out of descriptors (a flood of loopback connections) the grant cannot be read: every check
// fails as without a grant, revoke cannot say it is gone, and the file stays for the next check.
TEST_F(GrantsTest, AGrantThatCannotBeReadNowIsKept) {
    const std::string token = pair();
    const std::string stored = readAll(grants.file());
    // In the child, failures are gathered into one string that goes to stderr, and only the exit
    // code tells the parent whether every check held.
    EXPECT_EXIT(
        {
            std::string failures;
            {
                testing::ExhaustedDescriptors exhausted;
                if (!exhausted.full()) failures += "descriptors left; ";
                if (grants.authorize(installation, "Bearer " + token)) failures += "authorized; ";
                if (grants.current()) failures += "a current grant; ";
                if (grants.revoke(installation).outcome != RevokeOutcome::failed) {
                    failures += "revoke did not fail; ";
                }
            }
            if (!grants.authorize(installation, "Bearer " + token)) failures += "lost; ";
            std::fputs(failures.c_str(), stderr);
            std::_Exit(failures.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Back in the parent, the file is byte-for-byte unchanged and the token still authorizes.
    EXPECT_EQ(readAll(grants.file()), stored);
    EXPECT_TRUE(grants.authorize(installation, "Bearer " + token));
}

// A re-pairing whose folder cannot be synced after the rename has replaced the grant all the
// same: it is answered as granted, its token is the one that works, and the old one is not.
TEST_F(GrantsTest, ARepairingWhoseFolderCannotBeSyncedStandsAsTheFileDoes) {
    const std::string old = pair();
    // The failure is installed only inside the child, so the parent's system calls stay normal;
    // installed is part of the verdict, so a hook that did not take effect cannot pass unnoticed.
    EXPECT_EXIT(
        {
            const bool installed = testing::failSystemCall(SYS_openat, EMFILE, 2, O_DIRECTORY);
            auto code = grants.startPairing(installation).code;
            auto result = grants.exchange(installation, code);
            const bool granted = result.outcome == Outcome::granted;
            const bool works = grants.authorize(installation, "Bearer " + result.token);
            const bool oldGone = !grants.authorize(installation, "Bearer " + old);
            std::fprintf(stderr, "installed %d granted %d works %d old gone %d", installed, granted,
                         works, oldGone);
            std::_Exit(installed && granted && works && oldGone ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(GrantsTest, RevokeOutcomes) {
    // Revoking when there is no grant reports removed with a count of zero.
    EXPECT_EQ(grants.revoke(installation).outcome, RevokeOutcome::removed);
    EXPECT_EQ(grants.revoke(installation).count, 0);

    pair(otherInstallation);
    // Another installation's grant is left in place and reported as mismatch.
    EXPECT_EQ(grants.revoke(installation).outcome, RevokeOutcome::mismatch);
    EXPECT_TRUE(grants.current());

    auto removed = grants.revoke(otherInstallation);
    EXPECT_EQ(removed.outcome, RevokeOutcome::removed);
    EXPECT_EQ(removed.count, 1);
    EXPECT_FALSE(exists());

    // Revoking cancels the installation's pending code too.
    auto code = grants.startPairing(installation).code;
    grants.revoke(installation);
    EXPECT_EQ(grants.exchange(installation, code).outcome, Outcome::rejected);
    // Another installation's revoke leaves it.
    code = grants.startPairing(installation).code;
    grants.revoke(otherInstallation);
    EXPECT_EQ(grants.exchange(installation, code).outcome, Outcome::granted);
}

// A write cut short by a crash leaves its temporary file, holding a token digest: it goes when
// the store is built and when the grant is revoked.
TEST_F(GrantsTest, LeftoversOfInterruptedWritesGo) {
    // The leftover name is built from a leading dot, the grant file name, a UUID and .tmp; the
    // assertion below ties that name to the real file name.
    const fs::path leftover =
        folder / (".settings-grant.json.0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmp");
    ASSERT_EQ(grants.file().filename(), "settings-grant.json");
    pair();
    dir.write("support/" + leftover.filename().string(), "{}");
    // Building a second store on the same folder deletes the leftover but keeps the grant.
    FraymarkSettingsGrants again{folder, [this] { return now; }};
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(again.current());

    dir.write("support/" + leftover.filename().string(), "{}");
    // Revoke reports a count of one and also deletes the leftover written just before.
    EXPECT_EQ(grants.revoke(installation).count, 1);
    EXPECT_FALSE(fs::exists(leftover));
}

TEST_F(GrantsTest, RemovalNeverReachesBeyondTheFileName) {
    fs::create_directories(folder);
    // A folder at the path stays with what it holds, and revoke says so.
    fs::create_directories(grants.file() / "inner");
    dir.write("support/settings-grant.json/inner/keep", "kept");
    // With a folder at the path, authorize just refuses, and revoke reports failed without
    // deleting anything inside it.
    EXPECT_FALSE(grants.authorize(installation, "Bearer x"));
    EXPECT_EQ(grants.revoke(installation).outcome, RevokeOutcome::failed);
    EXPECT_EQ(readAll(grants.file() / "inner" / "keep"), "kept");
    fs::remove_all(grants.file());

    // A symbolic link goes; its target does not.
    dir.write("target", "not a grant");
    // Revoke removes the link itself, which the lstat-based exists() confirms, while the file it
    // points to keeps its content.
    fs::create_symlink(dir / "target", grants.file());
    EXPECT_EQ(grants.revoke(installation).outcome, RevokeOutcome::removed);
    EXPECT_FALSE(exists());
    EXPECT_EQ(readAll(dir / "target"), "not a grant");
}

}  // namespace
}  // namespace tolvane
