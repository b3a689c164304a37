// The real program on its fixed ports with fake siblings on theirs: Ostrel on 3213 and the two
// voice servers on 3211 and 3210. A proxy named in the environment must not be used.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "core/json.hpp"
#include "support/fake_sibling.hpp"
#include "support/http_client.hpp"
#include "support/test_env.hpp"

// The parent's environment, which Program copies and edits before handing it to posix_spawn.
extern char** environ;

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeSibling;

// Builds request bytes as the page sends them: the program's own Host and Origin, the
// X-Tolvane-Fraymark header, and a Content-Length taken from the body's size in bytes.
std::string page(const std::string& method, const std::string& path, const std::string& body) {
    return method + " " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1:8766\r\nOrigin: http://127.0.0.1:8766\r\n"
           "X-Tolvane-Fraymark: 1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The program with --serve-only, its standard output read until the ready line.
class Program {
  public:
    // Spawns the program with an edited environment and its standard output on a pipe; if pipe or
    // posix_spawn fails, pid_ stays -1 and the destructor kills nothing.
    Program(const std::string& path, const testing::TempFolder& home) {
        // Entries with these prefixes are dropped. HOME, XDG data and cache and the system bus are
        // then pointed into the temporary folder and the proxies at port 9, while the other XDG
        // variables and both display variables stay unset.
        auto replaced = [](std::string_view entry) {
            for (std::string_view name :
                 {"HOME=", "XDG_", "DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SYSTEM_BUS_ADDRESS=",
                  "http_proxy=", "HTTP_PROXY="}) {
                if (entry.substr(0, name.size()) == name) return true;
            }
            return false;
        };
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (!replaced(*e)) env.emplace_back(*e);
        }
        const std::string root = home.path().string();
        env.push_back("HOME=" + root);
        env.push_back("XDG_DATA_HOME=" + root + "/data");
        env.push_back("XDG_CACHE_HOME=" + root + "/cache");
        env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root + "/no-system-bus");
        // Nothing listens on port 9: a client that used the proxy would fail.
        env.push_back("http_proxy=http://127.0.0.1:9");
        env.push_back("HTTP_PROXY=http://127.0.0.1:9");
        // envp points into env's strings, so env must outlive the posix_spawn call below.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, the pipe's write end becomes standard output and the read end is closed.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string arg0 = path, arg1 = "--serve-only";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its write end, so read returns 0 once the child exits instead of
        // blocking.
        close(out[1]);
        stdout_ = out[0];
    }
    // SIGTERM first, then waitpid reaps the child before the pipe is closed.
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) close(stdout_);
    }
    // The first line of standard output, within the timeout.
    std::string readyLine(std::chrono::milliseconds timeout) {
        std::string line;
        auto until = std::chrono::steady_clock::now() + timeout;
        // Reads chunks of up to 256 bytes until a newline arrives, and each poll gets only the
        // time left. A timeout, a poll error, end of file or a failed read ends the loop with what
        // was read, and bytes after the first newline are discarded.
        while (line.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{stdout_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[256];
            auto n = read(stdout_, buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        return line.substr(0, line.find('\n'));
    }

  private:
    pid_t pid_ = -1;
    int stdout_ = -1;
};

// The fakes bind the fixed sibling ports, and the test skips instead of failing when any of them,
// or the program's port 8766, is already taken.
TEST(SiblingSmoke, FightsAndVoicesOnTheFixedPorts) {
    const char* program = std::getenv("TOLVANE_FRAYMARK");
    ASSERT_NE(program, nullptr) << "TOLVANE_FRAYMARK names the program";
    FakeSibling ostrel(3213), preferred(3211), second(3210);
    for (auto* fake : {&ostrel, &preferred, &second}) {
        if (!fake->listening()) GTEST_SKIP() << "a sibling port (3213, 3211, 3210) is taken";
    }
    {
        // Scoped so the probe releases 8766 before the program starts and binds it.
        FakeSibling probe(8766);
        if (!probe.listening()) GTEST_SKIP() << "port 8766 is taken";
    }
    ostrel.answer("POST", "/api/fraymark/fights",
                  FakeAnswer::json(200, R"({"status":"received","linked":false})"));
    preferred.answer("GET", "/api/ostrel/voices",
                     FakeAnswer::json(200, R"({"ready":true,"voices":[{"name":"Alloy"}]})"));
    preferred.answer("POST", "/api/ostrel/read", FakeAnswer::json(200, R"({"accepted":true})"));
    second.answer("GET", "/api/ostrel/voices",
                  FakeAnswer::json(200, R"({"ready":true,"voices":[{"name":"Nova"}]})"));

    testing::TempFolder home;
    Program fraymark(program, home);
    ASSERT_EQ(fraymark.readyLine(10s), "Tolvane Fraymark ready at http://127.0.0.1:8766");

    const std::string summary =
        R"({"summary":{"format":"tolvane-fraymark-combat-summary","version":1,)"
        R"("encounterId":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","startedAt":null,)"
        R"("endedAt":null,"complete":true,"rounds":1,"combatants":[{"id":"r-1"}],)"
        R"("totals":{},"events":[],"truncated":false,"omittedEvents":0,"gmNotes":{}}})";
    auto fight = testing::parseReply(
        testing::exchange(8766, page("POST", "/api/ostrel/fights", summary)).bytes);
    EXPECT_EQ(fight.statusLine, "HTTP/1.1 200 OK");
    // The keys come back in a different order from the fake's answer, so the program rewrites the
    // body instead of passing it through; the fake saw exactly one forward.
    EXPECT_EQ(fight.body, R"({"linked":false,"status":"received"})");
    EXPECT_EQ(ostrel.count("POST", "/api/fraymark/fights"), 1u);

    auto voices =
        testing::parseReply(testing::exchange(8766, page("GET", "/api/lyrrow/voices", "")).bytes);
    EXPECT_EQ(voices.statusLine, "HTTP/1.1 200 OK");
    // Only the preferred server's voice shows, with its name copied into id; the second server's
    // Nova is absent.
    EXPECT_EQ(json::parse(voices.body).value_or(Json())["voices"],
              Json::parse(R"([{"id":"Alloy","name":"Alloy"}])"));
    auto speak = testing::parseReply(
        testing::exchange(8766, page("POST", "/api/lyrrow/speak",
                                     R"({"text":"Roll for initiative","voiceName":"Alloy"})"))
            .bytes);
    EXPECT_EQ(speak.statusLine, "HTTP/1.1 200 OK");
    // The read goes to the preferred server, the only one given a read answer.
    EXPECT_EQ(preferred.count("POST", "/api/ostrel/read"), 1u);
}

}  // namespace
}  // namespace tolvane
