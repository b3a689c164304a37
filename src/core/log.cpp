#include "core/log.hpp"

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>

namespace tolvane::log {

namespace {

// Never destroyed: threads that outlive main (the display queue, the HTTP client's workers)
// may still write a line while the process exits.
struct State {
    std::mutex lock;
    Sink sink;
    bool toStderr = false;
};
State& state() {
    static State& s = *new State;
    return s;
}

// Into a buffer of its own: a line about a failure must not fail for want of memory.
void writeFailed(std::string_view what, const char* reason) noexcept {
    char buffer[1024];
    const int n = std::snprintf(buffer, sizeof buffer, "%.*s failed: %s",
                                static_cast<int>(what.size()), what.data(), reason);
    if (n < 0) return;
    line(std::string_view(buffer, std::min(static_cast<std::size_t>(n), sizeof buffer - 1)));
}

}  // namespace

void line(std::string_view text) noexcept {
    State& s = state();
    std::lock_guard lock(s.lock);
    if (s.sink) {
        try {
            s.sink(text);
        } catch (...) {
        }
    } else {
        syslog(LOG_NOTICE, "%.*s", static_cast<int>(text.size()), text.data());
    }
    if (s.toStderr) std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

Sink setSink(Sink sink) {
    State& s = state();
    std::lock_guard lock(s.lock);
    Sink previous = std::move(s.sink);
    s.sink = std::move(sink);
    return previous;
}

void alsoToStandardError(bool enabled) {
    State& s = state();
    std::lock_guard lock(s.lock);
    s.toStderr = enabled;
}

void failed(std::string_view what) noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        writeFailed(what, e.what());
    } catch (...) {
        writeFailed(what, "unknown");
    }
}

}  // namespace tolvane::log
