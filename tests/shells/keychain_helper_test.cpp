// The keychain-read mode: the switch, what reaches standard output and error with which
// status, writes that cannot complete, and the session bus of a bare environment.
#include "shells/keychain_helper.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace tolvane::shells {
namespace {

// The mode is on only when argv[1] equals "--keychain-read" byte for byte. Arguments after it
// don't matter. The same text in a later position, with an "=value" suffix, in other letter case,
// or an empty argv[1] all leave it off.
TEST(KeychainMode, OnlyTheFirstArgumentExactly) {
    struct Case {
        std::vector<const char*> argv;
        bool mode;
    };
    const std::vector<Case> cases = {
        {{"lyrrow"}, false},
        {{"lyrrow", "--keychain-read"}, true},
        {{"lyrrow", "--keychain-read", "more", "args"}, true},
        {{"lyrrow", "x", "--keychain-read"}, false},
        {{"lyrrow", "--keychain-read=1"}, false},
        {{"lyrrow", "--Keychain-Read"}, false},
        {{"lyrrow", ""}, false},
    };
    // Streaming argv[1] makes a failing case name itself; a one-element argv reports "(none)".
    for (const auto& c : cases)
        EXPECT_EQ(keychainModeRequested(static_cast<int>(c.argv.size()), c.argv.data()), c.mode)
            << (c.argv.size() > 1 ? c.argv[1] : "(none)");
}

// Runs the mode with `read`, returning what reached each stream and the status.
struct Outcome {
    std::string out, err;
    int status;
    // Defaulted equality compares out, err and status together, so one EXPECT_EQ checks a whole
    // case.
    bool operator==(const Outcome&) const = default;
};

// Appends chunks until read returns 0 or -1, then closes the read end. read returns 0 only once
// every write end of the pipe is closed.
std::string drain(int fd) {
    std::string all;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, n);
    ::close(fd);
    return all;
}

// Both readers start before the helper writes, so output larger than a pipe buffer cannot block
// the helper. The write ends are closed only after the helper returns, and before the joins;
// otherwise drain never sees end of file and join waits forever.
Outcome run(std::string_view mode, const KeychainRead& read) {
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    std::string outText, errText;
    std::thread readOut([&] { outText = drain(out[0]); });
    std::thread readErr([&] { errText = drain(err[0]); });
    const int status = keychainHelperStatus(mode, read, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    readOut.join();
    readErr.join();
    return {outText, errText, status};
}

TEST(KeychainMode, Outcomes) {
    // 1 << 20 is 1048576 bytes. This checks that a write split into many partial writes still
    // arrives whole and in order.
    const std::string large(1 << 20, 'k');  // more than a pipe holds: written in parts
    struct Case {
        const char* name;
        std::string mode;
        std::variant<std::string, KeychainFailure> read;
        Outcome expected;
    };
    const std::vector<Case> cases = {
        {"key with its line end", "--keychain-read", std::string("sk-abc\n"), {"sk-abc\n", "", 0}},
        {"no item", "--keychain-read", std::string(), {"", "", 0}},
        {"large key", "--keychain-read", large, {large, "", 0}},
        {"locked",
         "--keychain-read",
         KeychainFailure{APIKeychain::interactionNotAllowed},
         {"", "Keychain operation failed.\n", 1}},
        {"not text",
         "--keychain-read",
         KeychainFailure{APIKeychain::decodeFailure},
         {"", "Keychain operation failed.\n", 1}},
        {"other mode", "--keychain", std::string("sk-abc"), {"", "", 1}},
    };
    for (const auto& c : cases) {
        int reads = 0;
        // The counter shows that the read callback runs exactly once in read mode and never for
        // any other mode string.
        const auto got = run(c.mode, [&] {
            ++reads;
            return c.read;
        });
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(reads, c.mode == "--keychain-read" ? 1 : 0) << c.name;
    }
}

TEST(KeychainMode, AKeyNotWrittenWholeFails) {
    // With no reader, a write would raise SIGPIPE and kill the test process. When the signal is
    // ignored, the write fails instead, and the helper must report status 1. The previous handler
    // is restored at the end of the test.
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    ::close(out[0]);  // nobody reads
    const int status = keychainHelperStatus(
        "--keychain-read", [] { return std::variant<std::string, KeychainFailure>("sk-abc"); },
        out[1], out[1]);
    ::close(out[1]);
    std::signal(SIGPIPE, previous);
    EXPECT_EQ(status, 1);
}

// sessionBusFallback offers the per-user socket address only in one situation. The current address
// must be null or empty, and the stat callback must report a socket owned by the given uid, 1000.
// A set address, a regular file, a socket owned by uid 0, or a missing path all give nullopt.
TEST(KeychainMode, SessionBusOfABareEnvironment) {
    struct Case {
        const char* name;
        const char* current;
        std::optional<mode_t> type;  // of /run/user/1000/bus; nothing: missing
        uid_t owner;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"user bus", nullptr, S_IFSOCK, 1000, "unix:path=/run/user/1000/bus"},
        {"empty address counts as none", "", S_IFSOCK, 1000, "unix:path=/run/user/1000/bus"},
        {"address given", "unix:path=/tmp/bus", S_IFSOCK, 1000, std::nullopt},
        {"not a socket", nullptr, S_IFREG, 1000, std::nullopt},
        {"someone else's socket", nullptr, S_IFSOCK, 0, std::nullopt},
        {"no bus", nullptr, std::nullopt, 1000, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string asked;
        const auto got = sessionBusFallback(
            c.current, 1000, [&](const std::string& path) -> std::optional<struct stat> {
                asked = path;
                // Returning nullopt stands for a path that does not exist.
                if (!c.type) return std::nullopt;
                struct stat st {};
                // The file type is ORed with permissions 0600, so only the type and the owner vary
                // between cases.
                st.st_mode = *c.type | 0600;
                st.st_uid = c.owner;
                return st;
            });
        EXPECT_EQ(got, c.expected) << c.name;
        // The path is checked only when an address came back; the rejected cases don't check
        // whether a lookup happened at all.
        if (got) {
            EXPECT_EQ(asked, "/run/user/1000/bus");
        }
    }
}

}  // namespace
}  // namespace tolvane::shells
