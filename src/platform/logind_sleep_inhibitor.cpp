/*
 * Holds login-manager idle inhibitor locks keyed by token, with all bus work done on one serial
 * worker. begin() hands out a token and queues acquire(), which connects once, calls Inhibit and
 * keeps a copy of the returned descriptor. end() queues release(), which closes that copy. Because
 * the worker runs its tasks in order, an end() posted after its begin() finds the lock whenever it
 * was taken.
 */
#include "platform/logind_sleep_inhibitor.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.hpp"

namespace tolvane {

LogindSleepInhibitor& LogindSleepInhibitor::shared() {
    // Never destroyed: a device poll on the display thread may begin a hold while the process
    // exits.
    static LogindSleepInhibitor& inhibitor = *new LogindSleepInhibitor;
    return inhibitor;
}

LogindSleepInhibitor::LogindSleepInhibitor(std::string busAddress)
    : busAddress_(std::move(busAddress)) {}

LogindSleepInhibitor::~LogindSleepInhibitor() {
    // Waits for the tasks already queued, then closes every descriptor still held and the bus
    // connection on the worker itself.
    worker_.sync([this] {
        for (auto& [token, fd] : locks_) ::close(fd);
        locks_.clear();
        if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
    });
}

std::uint64_t LogindSleepInhibitor::begin() {
    // Tokens start at 1 and stay unique across threads; a token exists before its lock does.
    const std::uint64_t token = nextToken_.fetch_add(1);
    worker_.post([this, token] { acquire(token); });
    return token;
}

void LogindSleepInhibitor::end(std::uint64_t token) {
    worker_.post([this, token] { release(token); });
}

void LogindSleepInhibitor::settle() {
    worker_.sync([] {});
}

std::size_t LogindSleepInhibitor::heldLocks() {
    std::size_t count = 0;
    worker_.sync([&] { count = locks_.size(); });
    return count;
}

bool LogindSleepInhibitor::connect() {
    if (bus_ != nullptr) return true;
    // A failed connection is tried only once: later acquire() calls return without a lock and
    // without logging again.
    if (connectTried_) return false;
    connectTried_ = true;
    int result;
    if (busAddress_.empty()) {
        result = sd_bus_open_system(&bus_);
    } else {
        result = sd_bus_new(&bus_);
        if (result >= 0) result = sd_bus_set_address(bus_, busAddress_.c_str());
        if (result >= 0) result = sd_bus_set_bus_client(bus_, 1);
        if (result >= 0) result = sd_bus_start(bus_);
    }
    if (result < 0) {
        if (bus_ != nullptr) bus_ = sd_bus_unref(bus_);
        log::line(std::string("[Fraymark display] no system bus (") + std::strerror(-result) +
                  "); the computer may fall asleep while devices show the player display.");
        failureLogged_ = true;
        return false;
    }
    return true;
}

void LogindSleepInhibitor::acquire(std::uint64_t token) {
    if (!connect()) return;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    int result = sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.login1",
                                                "/org/freedesktop/login1",
                                                "org.freedesktop.login1.Manager", "Inhibit");
    if (result >= 0) result = sd_bus_message_append(call, "ssss", "idle", who, why, "block");
    if (result >= 0) result = sd_bus_call(bus_, call, callTimeoutMicros, &error, &reply);
    int fd = -1;
    if (result >= 0) result = sd_bus_message_read(reply, "h", &fd);
    // The descriptor belongs to the reply; the lock lasts as long as our own copy.
    if (result >= 0) result = fd = keepDescriptor(fd);
    if (result >= 0) {
        locks_[token] = fd;
    } else if (!failureLogged_) {
        failureLogged_ = true;
        const char* why = error.message != nullptr ? error.message : std::strerror(-result);
        log::line(std::string("[Fraymark display] the computer could not be kept awake: ") + why);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
}

int LogindSleepInhibitor::keepDescriptor(int fd) {
    // The copy gets the lowest free descriptor at or above 3, so it never takes the place of
    // standard input, output or error.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return copy >= 0 ? copy : -errno;
}

void LogindSleepInhibitor::release(std::uint64_t token) {
    auto it = locks_.find(token);
    if (it == locks_.end()) return;
    ::close(it->second);
    locks_.erase(it);
}

}  // namespace tolvane
