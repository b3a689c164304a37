#include "core/log.hpp"

#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace tolvane::log {

namespace {

std::mutex& sinkLock() {
    static std::mutex m;
    return m;
}
Sink& currentSink() {
    static Sink sink;
    return sink;
}
bool& toStderr() {
    static bool on = false;
    return on;
}

}  // namespace

void line(std::string_view text) {
    std::lock_guard lock(sinkLock());
    if (currentSink()) {
        currentSink()(text);
    } else {
        syslog(LOG_NOTICE, "%.*s", static_cast<int>(text.size()), text.data());
    }
    if (toStderr()) std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

Sink setSink(Sink sink) {
    std::lock_guard lock(sinkLock());
    Sink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

void alsoToStandardError(bool enabled) {
    std::lock_guard lock(sinkLock());
    toStderr() = enabled;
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

}  // namespace tolvane::log
