/*
 * Keeps one sleep-inhibiting activity open while device sightings keep arriving, and ends it after
 * a full quiet window. deviceSeen records the sighting time, begins the activity if none is open,
 * and arms at most one pending check. check reschedules itself for whatever is left of the window
 * until it runs out, then ends the activity outside the lock. stop ends the activity at once, and
 * the pending check then finds nothing open and lets its chain lapse.
 */
#include "display/idle_sleep_hold.hpp"

#include <algorithm>

#include "core/saturating.hpp"
#include "platform/logind_sleep_inhibitor.hpp"

namespace tolvane {

std::shared_ptr<FraymarkIdleSleepHold> FraymarkIdleSleepHold::create(MonotonicClock now,
                                                                     Begin begin, End end,
                                                                     Schedule schedule) {
    return std::make_shared<FraymarkIdleSleepHold>(Passkey{}, std::move(now), std::move(begin),
                                                   std::move(end), std::move(schedule));
}

std::shared_ptr<FraymarkIdleSleepHold> FraymarkIdleSleepHold::create(MonotonicClock now) {
    // The default wiring opens and closes activities through the shared login-manager inhibitor
    // and runs checks through the common scheduler.
    return create(
        std::move(now), [] { return LogindSleepInhibitor::shared().begin(); },
        [](Token token) { LogindSleepInhibitor::shared().end(token); }, tolvane::schedule);
}

FraymarkIdleSleepHold::FraymarkIdleSleepHold(Passkey, MonotonicClock now, Begin begin, End end,
                                             Schedule schedule)
    : now_(std::move(now)),
      begin_(std::move(begin)),
      end_(std::move(end)),
      schedule_(std::move(schedule)) {}

void FraymarkIdleSleepHold::deviceSeen() {
    bool wasPending;
    {
        std::lock_guard guard(lock_);
        lastSeen_ = now_();
        if (!activity_) activity_ = begin_();
        // Only the sighting that finds no check pending schedules one, so a burst of sightings
        // leaves a single timer chain running.
        wasPending = checkPending_;
        checkPending_ = true;
    }
    if (!wasPending) scheduleCheck(windowMs);
}

void FraymarkIdleSleepHold::check() {
    std::optional<Token> ended;
    std::int64_t left;
    bool again;
    {
        std::lock_guard guard(lock_);
        const std::int64_t now = now_();
        // With lastSeen_ at 1000 and now at 31000, left is 61000 - 31000 = 30000, and the next
        // check runs 30 seconds later. A later sighting only moves lastSeen_, and the pending
        // check picks it up.
        left = saturatingSub(saturatingAdd(lastSeen_, windowMs), now);
        // A monotonic clock never leaves more than a window; the cap keeps a strange clock
        // from scheduling the next check ages away.
        left = std::min(left, windowMs);
        // When stop() has already taken the activity, the chain ends even with time left. Clearing
        // checkPending_ lets the next sighting start a new chain.
        again = left > 0 && activity_.has_value();
        if (!again) {
            checkPending_ = false;
            ended.swap(activity_);
        }
    }
    if (again) {
        scheduleCheck(left);
    } else if (ended) {
        end_(*ended);
    }
}

void FraymarkIdleSleepHold::stop() {
    std::optional<Token> ended;
    {
        std::lock_guard guard(lock_);
        ended.swap(activity_);
    }
    if (ended) end_(*ended);
}

bool FraymarkIdleSleepHold::holding() const {
    std::lock_guard guard(lock_);
    return activity_.has_value();
}

void FraymarkIdleSleepHold::scheduleCheck(std::int64_t delayMs) {
    // The timer holds the hold weakly: a hold released in the meantime is simply not checked.
    schedule_(delayMs, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->check();
    });
}

}  // namespace tolvane
