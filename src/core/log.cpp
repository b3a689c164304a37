#include "core/log.hpp"

#include <syslog.h>

#include <cstdio>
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

}  // namespace

void line(std::string_view text) {
    State& s = state();
    std::lock_guard lock(s.lock);
    if (s.sink) {
        s.sink(text);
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

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown";
    }
}

void failed(std::string_view what) {
    line(std::string(what) + " failed: " + describe(std::current_exception()));
}

}  // namespace tolvane::log
