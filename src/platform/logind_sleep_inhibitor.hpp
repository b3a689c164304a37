#pragma once
// Keeps the computer from sleeping when idle, through an inhibitor lock of the login manager
// ("idle", mode "block"); a sleep that the user asks for is never blocked. Every D-Bus call
// runs on a worker thread of its own, so begin() and end() never wait: a poll that begins a
// hold must not stall behind a slow or missing bus. Without a system bus (containers, CI) the
// inhibitor logs once and does nothing.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "core/queues.hpp"

struct sd_bus;

namespace tolvane {

class LogindSleepInhibitor {
  public:
    static constexpr const char* who = "Tolvane Fraymark";
    static constexpr const char* why =
        "Tolvane Fraymark is showing the player display on a paired device.";
    // A login manager that takes longer than this is treated as absent for that request.
    static constexpr std::uint64_t callTimeoutMicros = 5'000'000;

    // The process-wide inhibitor on the system bus.
    static LogindSleepInhibitor& shared();

    // `busAddress` empty means the system bus; tests pass a private bus of their own.
    explicit LogindSleepInhibitor(std::string busAddress = {});
    ~LogindSleepInhibitor();
    LogindSleepInhibitor(const LogindSleepInhibitor&) = delete;
    LogindSleepInhibitor& operator=(const LogindSleepInhibitor&) = delete;

    // Asks for a lock and gives its token at once; the lock is taken in the background.
    std::uint64_t begin();
    // Lets the lock of that token go (also when it was never taken).
    void end(std::uint64_t token);

    // Waits until the worker has done everything asked of it so far (tests).
    void settle();
    // Locks held right now; only meaningful after settle() (tests).
    std::size_t heldLocks();

    // A close-on-exec copy of a received descriptor, or the negative errno of the failure.
    static int keepDescriptor(int fd);

  private:
    void acquire(std::uint64_t token);
    void release(std::uint64_t token);
    bool connect();

    const std::string busAddress_;
    std::atomic<std::uint64_t> nextToken_{1};
    // Worker-only state.
    sd_bus* bus_ = nullptr;
    bool connectTried_ = false;
    bool failureLogged_ = false;
    std::map<std::uint64_t, int> locks_;      // token -> file descriptor of the lock
    SerialQueue worker_{"fraymark.inhibit"};  // last: stops before the state above goes
};

}  // namespace tolvane
