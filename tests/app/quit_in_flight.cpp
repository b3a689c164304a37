// Quitting while the threads that outlive main are busy: device polls on the display thread
// begin and end sleep holds, schedule checks on the timer thread and log; the HTTP client's
// workers answer exchanges and log. main returns in the middle of it, and the exit must be
// clean (under ThreadSanitizer: no race with what the exit destroys).
//
// Run without arguments, it runs itself as a child a few times and checks each exit status:
// what goes wrong happens after main has returned.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/scheduler.hpp"
#include "display/display_listener.hpp"
#include "display/idle_sleep_hold.hpp"

namespace tolvane {
namespace {

std::atomic<long> lines{0};
std::atomic<long> polls{0};

// One device poll after another on the display thread, as long as the process lives.
void poll(const std::shared_ptr<FraymarkIdleSleepHold>& hold) {
    hold->deviceSeen();
    schedule(polls.fetch_add(1) % 3, [] { log::line("checked"); });
    hold->stop();
    FraymarkDisplayListener::displayQueue()->post([hold] { poll(hold); });
}

// One exchange after another on the HTTP client's workers (nothing listens on the port).
void exchange(std::uint16_t port) {
    HttpExchange x;
    x.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    HttpClient::shared()->send(std::move(x), [port](HttpReply) {
        log::line("answered");
        exchange(port);
    });
}

int child() {
    log::setSink([](std::string_view) { lines.fetch_add(1); });
    // The system's hold: the login manager's inhibitor (no bus here) and the timer thread.
    auto hold = FraymarkIdleSleepHold::create();
    for (int i = 0; i < 2; ++i) {
        FraymarkDisplayListener::displayQueue()->post([hold] { poll(hold); });
    }
    exchange(9);  // the discard port: refused at once
    while (polls.load() < 200 || lines.load() < 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

int parent(const char* self) {
    int failures = 0;
    for (int run = 0; run < 5; ++run) {
        const pid_t pid = fork();
        if (pid < 0) return 2;
        if (pid == 0) {
            execl(self, self, "--child", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return 2;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "run %d: %s %d\n", run,
                         WIFEXITED(status) ? "exit status" : "signal",
                         WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--child") return tolvane::child();
    return tolvane::parent("/proc/self/exe");
}
