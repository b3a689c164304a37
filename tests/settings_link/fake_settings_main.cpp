// A stand-in for the Settings program on 127.0.0.1 for scripts: announcements, a status that
// allows AI, and a broker that answers at once (or never, with --hold-broker). Prints one line
// per request it reads ("METHOD PATH AUTHORIZATION") unless --quiet, and runs until it is sent
// SIGTERM or SIGINT; then prints how many requests each path had ("count METHOD PATH N").
//   fake_settings [port] [--quiet] [--hold-broker]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/json.hpp"
#include "support/fake_sibling.hpp"

using tolvane::testing::FakeAnswer;
using tolvane::testing::FakeSibling;
using tolvane::testing::RecordedRequest;

int main(int argc, char** argv) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Blocked before the server's thread starts, so that only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 3220);
    bool quiet = false, holdBroker = false;
    for (int i = 2; i < argc; ++i) {
        quiet = quiet || std::string(argv[i]) == "--quiet";
        holdBroker = holdBroker || std::string(argv[i]) == "--hold-broker";
    }
    FakeSibling settings(port);
    if (!settings.listening()) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    static std::mutex printing;
    auto logged = [quiet](FakeAnswer answer) {
        return [quiet, answer](const RecordedRequest& r) {
            if (!quiet) {
                std::lock_guard lock(printing);
                std::printf("%s %s %s\n", r.method.c_str(), r.target.c_str(),
                            r.header("authorization").c_str());
                std::fflush(stdout);
            }
            return answer;
        };
    };
    settings.respond("POST", "/api/connections/announce", logged({.status = 204}));
    settings.respond("GET", "/api/ai/status",
                     logged(FakeAnswer::json(200, R"({"configured":true})")));
    FakeAnswer broker = FakeAnswer::json(
        200, R"({"result":{"thisTurn":"Hold the door.","target":"The nearest one.",)"
             R"("fallback":"Fall back.","line":"A clean hit.","text":" words\n"}})");
    broker.hold = holdBroker;
    settings.respond("POST", "/api/ai/broker", logged(broker));
    std::printf("listening %u\n", settings.port());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    for (const char* route :
         {"POST /api/connections/announce", "GET /api/ai/status", "POST /api/ai/broker"}) {
        std::string method(route, std::strchr(route, ' '));
        std::printf("count %s %zu\n", route, settings.count(method, std::strchr(route, ' ') + 1));
    }
    std::fflush(stdout);
    return 0;
}
