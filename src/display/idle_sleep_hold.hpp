#pragma once
// Keeps the computer from falling asleep while paired player displays poll it: the first
// sighting begins one activity, and it ends once no device has been seen for a whole window.
//
// Lock order: the display host's lock, then this hold's; the hold never calls back into the
// host. begin() runs under the lock (two sightings at once must not begin two activities);
// end() and schedule() always run after it is released.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/scheduler.hpp"

namespace tolvane {

class FraymarkIdleSleepHold : public std::enable_shared_from_this<FraymarkIdleSleepHold> {
    struct Passkey {};

  public:
    using Token = std::uint64_t;
    using Begin = std::function<Token()>;
    using End = std::function<void(Token)>;
    using Schedule = tolvane::Schedule;

    static constexpr std::int64_t windowMs = 60000;
    static constexpr const char* reason =
        "Tolvane Fraymark is showing the player display on a paired device.";

    // The clock only measures the quiet window, so it is a monotonic one: a wall clock set back
    // would keep the computer awake for as long again.
    static std::shared_ptr<FraymarkIdleSleepHold> create(MonotonicClock now, Begin begin, End end,
                                                         Schedule schedule);
    // The system's hold: an idle inhibitor of the login manager, checks on a timer thread.
    static std::shared_ptr<FraymarkIdleSleepHold> create(MonotonicClock now = monotonicMillis);

    FraymarkIdleSleepHold(Passkey, MonotonicClock now, Begin begin, End end, Schedule schedule);

    void deviceSeen();
    void stop();
    bool holding() const;

  private:
    void check();
    void scheduleCheck(std::int64_t delayMs);

    const MonotonicClock now_;
    const Begin begin_;
    const End end_;
    const Schedule schedule_;

    mutable std::mutex lock_;  // guards the three below
    std::optional<Token> activity_;
    std::int64_t lastSeen_ = 0;
    bool checkPending_ = false;
};

}  // namespace tolvane
