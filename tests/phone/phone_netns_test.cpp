// A phone session end to end with the real program: "fraymark --serve-only" in a private
// network namespace (see phone_netns_test.sh), phones on the private address 10.9.8.7 to port
// 8767, the game master's window on loopback, and a fake character and portrait application
// on 127.0.0.1:3214. The program path comes in TOLVANE_FRAYMARK.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "support/fake_sibling.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeSibling;

constexpr const char* lanAddress = "10.9.8.7";
// The one character id that every sync, condition, damage, roll and portrait call in the test
// refers to.
const std::string X = "3f2a9c1e-0000-4000-8000-00000000000a";
// The fake sibling hands out this 40-character token in its status answer; step 11 expects the
// server to forward it as x-dunmarrow-token on the relayed portrait start.
const std::string siblingToken(40, 's');

// A status of 0 with a default body means no answer could be read: bind or connect failed, or
// fewer than 12 bytes came back.
struct HttpAnswer {
    int status = 0;
    Json body;
};

// One request on a fresh connection from `source` to `target`:`port`; the answer read to the
// server's close.
HttpAnswer exchange(const char* source, const char* target, std::uint16_t port,
                    const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, target, &to.sin_addr);
    HttpAnswer answer;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return answer;
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string bytes;
    char buffer[65536];
    // Answers are delimited only by the server closing the connection: the loop ends when recv
    // returns 0 or fails, or after 30 seconds. poll wakes every second, so the deadline is checked
    // even while nothing arrives.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (bytes.size() < 12) return answer;
    // The status is the three characters after "HTTP/1.1 ": for "HTTP/1.1 403 Forbidden",
    // substr(9, 3) is "403" and atoi gives 403.
    answer.status = std::atoi(bytes.substr(9, 3).c_str());
    // The body is everything after the first blank line; an empty or unparsable body leaves `body`
    // null, so the field comparisons that follow simply fail to match.
    auto head = bytes.find("\r\n\r\n");
    if (head != std::string::npos)
        answer.body = json::parse(bytes.substr(head + 4)).value_or(nullptr);
    return answer;
}

// `headers` must already end each of its lines with CRLF; Content-Length is always sent, as 0 for
// an empty body.
std::string request(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& headers) {
    return method + " " + path + " HTTP/1.1\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Holds the program path, the fake sibling and the child's pid; start and stop may run several
// times in one test, and pid -1 marks no running child.
class PhoneSessionEndToEnd : public ::testing::Test {
  public:
    void SetUp() override {
        // An unset or empty TOLVANE_FRAYMARK skips the test instead of failing it.
        program = std::getenv("TOLVANE_FRAYMARK") ? std::getenv("TOLVANE_FRAYMARK") : "";
        if (program.empty()) GTEST_SKIP() << "TOLVANE_FRAYMARK is not set";
        ASSERT_TRUE(dravell.listening());
        // The canned answers are registered before start(), so they are already in place for any
        // call the server makes once it is up.
        dravell.answer(
            "GET", "/api/characters/status",
            FakeAnswer::json(
                200, Json{{"service", "dunmarrow-dravell-v1"}, {"token", siblingToken}}.dump()));
        dravell.answer(
            "POST", "/api/generation/status",
            FakeAnswer::json(200, R"({"host":"ready","ostrel":"ready","key":"set","ready":true})"));
        dravell.answer("POST", "/api/generation/start",
                       FakeAnswer::json(202, R"({"jobId":"job-1"})"));
        dravell.answer("POST", "/api/generation/job",
                       FakeAnswer::json(200, R"({"state":"running"})"));
        dravell.answer("POST", "/api/generation/cancel",
                       FakeAnswer::json(200, R"({"cancelled":true})"));
        start();
    }
    void TearDown() override { stop(); }

    // The child's stdout becomes a pipe; the parent polls it every 200 ms for up to 20 seconds
    // until "ready" appears in what the child has printed. O_CLOEXEC keeps both ends out of other
    // exec'd programs, and dup2 onto fd 1 clears that flag for stdout alone.
    void start() {
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::execl(program.c_str(), program.c_str(), "--serve-only", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string seen;
        char buffer[256];
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (seen.find("ready") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        // The message prints everything the child wrote, so a crash or unexpected output is
        // visible in the failure.
        ASSERT_NE(seen.find("ready"), std::string::npos) << seen;
    }
    // Sends SIGTERM and blocks in waitpid, so the old process has exited before a following
    // start() launches a new one; a pid of -1 or 0 makes the call do nothing, as when SetUp
    // skipped the test.
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }

    // Loopback to loopback on 8766 stands for the game master's window; the Host header names the
    // same address.
    HttpAnswer window(const std::string& method, const std::string& path,
                      const std::string& body = "", const std::string& headers = "") {
        return exchange("127.0.0.1", "127.0.0.1", 8766,
                        request(method, path, body, "Host: 127.0.0.1:8766\r\n" + headers));
    }
    HttpAnswer phone(const std::string& method, const std::string& path,
                     const std::string& body = "", const std::string& token = "",
                     const std::string& headers = "") {
        std::string auth = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
        return exchange(lanAddress, lanAddress, 8767,
                        request(method, path, body, "Host: 10.9.8.7:8767\r\n" + auth + headers));
    }
    // Shares X, named Brienne, with the given hp and revision and the listed acknowledged
    // operation ids; only the body is returned, so callers never see the status.
    Json sync(const std::string& token, Json hp, int revision, Json acknowledged = Json::array()) {
        Json character = {
            {"id", X}, {"name", "Brienne"}, {"hp", std::move(hp)}, {"revision", revision}};
        return phone("POST", "/mobile/sync",
                     Json{{"characters", {character}}, {"acknowledged", std::move(acknowledged)}}
                         .dump(),
                     token)
            .body;
    }
    // Reads the session file from the support folder with a 16 MiB cap (1 << 24); a missing or
    // unreadable file yields "", against which every find simply fails.
    std::string fileText() {
        auto read = files::readRegularFile(files::supportFolder() / "mobile-session.json", 1 << 24);
        return read.bytes.value_or("");
    }

    std::string program;
    // Constructed with the fixture, so it is already listening on 3214 when SetUp runs.
    FakeSibling dravell{3214};
    pid_t pid = -1;
};

Json hp(int current, int max, int temp) {
    return Json{{"current", current}, {"max", max}, {"temp", temp}};
}

TEST_F(PhoneSessionEndToEnd, PairShareRollPortraitRestartAndUnpair) {
    // 1-3: the card, the service, pairing.
    Json card = window("GET", "/mobile/host").body;
    // A fresh server has no paired players; the same card supplies the pairing code used just
    // below.
    EXPECT_EQ(card["players"], 0);
    EXPECT_EQ(phone("GET", "/mobile/info").body["service"], "dunmarrow-fraymark-v1");
    auto paired =
        phone("POST", "/mobile/pair", Json{{"code", card["pairingCode"]}, {"name", "Ana"}}.dump());
    ASSERT_EQ(paired.status, 200);
    const std::string token = paired.body["token"];
    // The saved session may hold only the SHA-256 hex digest of the token, never the raw token.
    EXPECT_EQ(fileText().find(token), std::string::npos);
    EXPECT_NE(fileText().find(crypto::sha256Hex(token)), std::string::npos);
    card = window("GET", "/mobile/host").body;
    EXPECT_EQ(card["players"], 1);
    // Pairing counts as a check-in, so the new phone is connected straight away.
    EXPECT_EQ(card["connected"], 1);

    // 4-9: sharing, conditions, damage, the revision race, acknowledgement.
    EXPECT_EQ(sync(token, hp(10, 20, 5), 1)["characters"][0]["owner"], token);
    EXPECT_EQ(window("GET", "/mobile/characters").body["characters"][0]["connected"], true);
    // The window's post carries its own Origin, the header the pairing tests show loopback routes
    // look at before accepting a request from a page.
    EXPECT_EQ(window("POST", "/mobile/conditions",
                     Json{{"characters",
                           {{{"id", X}, {"conditions", {{{"name", "Poisoned"}, {"rounds", 2}}}}}}}}
                         .dump(),
                     "Origin: http://127.0.0.1:8766\r\n")
                  .body,
              Json({{"characters", 1}}));
    // Damage 7 against 10 current with 5 temp: the temp absorbs 5, current drops by the other 2 to
    // 8, temp ends at 0, and the revision moves to 2.
    auto damaged = window("POST", "/mobile/characters/" + X + "/hp",
                          R"({"action":"damage","amount":7,"operationId":"O1"})");
    EXPECT_EQ(damaged.body["character"]["hp"], hp(8, 20, 0));
    // The phone syncs again from its stale revision 1: the server keeps revision 2, reports change
    // O1 and lists X's table conditions.
    Json behind = sync(token, hp(10, 20, 5), 1);
    EXPECT_EQ(behind["characters"][0]["revision"], 2);
    EXPECT_EQ(behind["changes"][0]["operationId"], "O1");
    EXPECT_EQ(behind["tableConditions"][0]["id"], X);
    // Acknowledging O1 with the server's hp and revision 2 leaves nothing pending for this phone.
    EXPECT_TRUE(sync(token, hp(8, 20, 0), 2, {"O1"})["changes"].empty());

    // 10: a roll sent twice, two drains.
    const std::string roll = Json{
        {"roll",
         {{"id", "7b1e0000-0000-4000-8000-000000000001"},
          {"characterId", X},
          {"title", "Attack"},
          {"total", 17}}}}.dump();
    // The same roll id is sent twice: the second is flagged as a duplicate and not queued, so the
    // first drain returns one roll and the second, with the queue emptied, returns none.
    EXPECT_EQ(phone("POST", "/mobile/roll", roll, token).body, Json({{"received", true}}));
    EXPECT_EQ(phone("POST", "/mobile/roll", roll, token).body["duplicate"], true);
    EXPECT_EQ(window("GET", "/mobile/rolls").body["rolls"].size(), 1u);
    EXPECT_TRUE(window("GET", "/mobile/rolls").body["rolls"].empty());

    // 11: the portrait relay, with the wire as the sibling saw it.
    auto status =
        phone("POST", "/mobile/generation/status", Json{{"characterId", X}}.dump(), token);
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body["ready"], true);
    auto started = phone("POST", "/mobile/generation/start",
                         Json{{"characterId", X},
                              {"operationId", "op-p"},
                              {"expectedRevision", 2},
                              {"profile", {{"style", "ink"}}}}
                             .dump(),
                         token);
    EXPECT_EQ(started.status, 202);
    EXPECT_EQ(started.body, Json({{"jobId", "job-1"}}));
    auto job = phone("POST", "/mobile/generation/job",
                     Json{{"characterId", X}, {"jobId", "job-1"}}.dump(), token);
    EXPECT_EQ(job.body, Json({{"state", "running"}}));
    auto cancelled = phone("POST", "/mobile/generation/cancel",
                           Json{{"characterId", X}, {"jobId", "job-1"}}.dump(), token);
    EXPECT_EQ(cancelled.body, Json({{"cancelled", true}}));
    // Only the start call is inspected at the sibling: it must carry the window's origin, the
    // sibling's token and the phone's raw token as ownerId.
    auto relayed = dravell.requests("POST", "/api/generation/start");
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].header("origin"), "http://127.0.0.1:8766");
    EXPECT_EQ(relayed[0].header("x-dunmarrow-token"), siblingToken);
    EXPECT_EQ(json::parse(relayed[0].body).value()["ownerId"], token);
    EXPECT_EQ(dravell.count("GET", "/api/characters/status"), 4u);
    auto saved = json::parse(fileText()).value();
    // On disk the job's owner is recorded only as the token's digest.
    EXPECT_EQ(saved["generationJobs"]["job-1"]["owner"], crypto::sha256Hex(token));

    // 13: what the LAN side refuses.
    EXPECT_EQ(phone("GET", "/mobile/host").body, Json({{"error", "Not found."}}));
    // A browser Origin on the LAN is turned away with 403, even for the public info route and
    // without a token.
    auto browser = phone("GET", "/mobile/info", "", "", "Origin: http://10.9.8.7\r\n");
    EXPECT_EQ(browser.status, 403);
    EXPECT_EQ(browser.body, Json({{"code", "forbidden"}}));

    // 12: a restart keeps the session.
    const Json codeBefore = window("GET", "/mobile/host").body["pairingCode"];
    stop();
    start();
    card = window("GET", "/mobile/host").body;
    EXPECT_EQ(card["pairingCode"], codeBefore);
    EXPECT_EQ(card["players"], 1);
    EXPECT_EQ(card["connected"], 0);
    EXPECT_EQ(sync(token, hp(8, 20, 0), 2)["characters"].size(), 1u);
    EXPECT_EQ(window("GET", "/mobile/host").body["connected"], 1);

    // 14: unpairing.
    EXPECT_EQ(phone("POST", "/mobile/unpair", "", token).body, Json({{"unpaired", true}}));
    auto gone = phone("POST", "/mobile/sync", "{}", token);
    EXPECT_EQ(gone.status, 401);
    EXPECT_EQ(gone.body["error"], "This Fraymark connection was removed.");
    EXPECT_EQ(phone("POST", "/mobile/unpair", "", token).body["error"],
              "This Fraymark connection was already removed.");
    EXPECT_EQ(
        phone("POST", "/mobile/generation/status", Json{{"characterId", X}}.dump(), token).status,
        401);
}

}  // namespace
}  // namespace tolvane
