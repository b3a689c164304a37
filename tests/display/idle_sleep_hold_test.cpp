#include "display/idle_sleep_hold.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvane {
namespace {

using Hold = FraymarkIdleSleepHold;

// A hold on a clock, begin/end and a timer that the test drives by hand.
struct HoldFixture {
    std::int64_t now = 1000;
    std::vector<Hold::Token> begun;
    std::vector<Hold::Token> ended;
    struct Pending {
        std::int64_t delay;
        std::int64_t dueAt;
        std::function<void()> action;
    };
    std::vector<Pending> scheduled;
    std::vector<std::int64_t> delays;  // every delay ever scheduled
    Hold::Token next = 7;

    std::shared_ptr<Hold> hold =
        Hold::create([this] { return now; },
                     [this] {
                         begun.push_back(next);
                         return next++;
                     },
                     [this](Hold::Token t) { ended.push_back(t); },
                     [this](std::int64_t delay, std::function<void()> action) {
                         delays.push_back(delay);
                         std::int64_t due;
                         if (__builtin_add_overflow(now, delay, &due)) due = now;
                         scheduled.push_back({delay, due, std::move(action)});
                     });

    // Moves the clock to the first scheduled check and runs it.
    void runNextCheck() {
        ASSERT_FALSE(scheduled.empty());
        Pending p = std::move(scheduled.front());
        scheduled.erase(scheduled.begin());
        now = p.dueAt;
        p.action();
    }
};

TEST(IdleSleepHold, SightingsWithinTheWindowBeginOnceAndScheduleOnce) {
    HoldFixture f;
    f.hold->deviceSeen();
    EXPECT_TRUE(f.hold->holding());
    for (int i = 0; i < 100; ++i) {
        f.now += 599;
        f.hold->deviceSeen();
    }
    EXPECT_EQ(f.begun.size(), 1u);
    EXPECT_EQ(f.delays, std::vector<std::int64_t>{Hold::windowMs});
    EXPECT_TRUE(f.ended.empty());
}

TEST(IdleSleepHold, CheckReschedulesForWhatIsLeftThenEnds) {
    HoldFixture f;
    const std::int64_t t0 = f.now;
    f.hold->deviceSeen();
    f.now = t0 + 50000;
    f.hold->deviceSeen();
    f.runNextCheck();  // at t0 + 60000: 50000 left
    EXPECT_EQ(f.now, t0 + 60000);
    EXPECT_EQ(f.delays, (std::vector<std::int64_t>{60000, 50000}));
    EXPECT_TRUE(f.hold->holding());
    f.runNextCheck();  // at t0 + 110000: nothing left
    EXPECT_EQ(f.now, t0 + 110000);
    EXPECT_EQ(f.ended, std::vector<Hold::Token>{7});
    EXPECT_FALSE(f.hold->holding());
    EXPECT_TRUE(f.scheduled.empty());

    // Idle again: the next sighting begins a new activity and a new check.
    f.hold->deviceSeen();
    EXPECT_EQ(f.begun, (std::vector<Hold::Token>{7, 8}));
    EXPECT_EQ(f.scheduled.size(), 1u);
}

TEST(IdleSleepHold, ASightingExactlyAWindowAgoEndsTheHold) {
    HoldFixture f;
    f.hold->deviceSeen();
    f.runNextCheck();
    EXPECT_EQ(f.ended.size(), 1u);
    EXPECT_TRUE(f.scheduled.empty());
}

TEST(IdleSleepHold, StopEndsAtOnceAndThePendingCheckTakesOver) {
    HoldFixture f;
    f.hold->stop();  // idle: nothing to end
    EXPECT_TRUE(f.ended.empty());

    f.hold->deviceSeen();
    f.hold->stop();
    EXPECT_EQ(f.ended, std::vector<Hold::Token>{7});
    EXPECT_FALSE(f.hold->holding());
    f.hold->stop();  // again: nothing more
    EXPECT_EQ(f.ended.size(), 1u);

    // Seen again before the old check ran: one new activity, no second check.
    f.now += 10000;
    const std::int64_t lastSighting = f.now;
    f.hold->deviceSeen();
    EXPECT_EQ(f.begun.size(), 2u);
    EXPECT_EQ(f.scheduled.size(), 1u);
    f.runNextCheck();  // the old check, 50000 ms after the sighting: 10000 ms left
    EXPECT_TRUE(f.hold->holding());
    EXPECT_EQ(f.delays.back(), 10000);
    f.runNextCheck();
    EXPECT_EQ(f.now, lastSighting + Hold::windowMs);
    EXPECT_EQ(f.ended, (std::vector<Hold::Token>{7, 8}));

    // Stopped with a check pending and no sighting since: the check ends nothing and clears.
    f.hold->deviceSeen();
    f.hold->stop();
    f.runNextCheck();
    EXPECT_EQ(f.ended.size(), 3u);
    f.hold->deviceSeen();
    EXPECT_EQ(f.scheduled.size(), 1u);  // the flag was cleared, so a new check is scheduled
}

TEST(IdleSleepHold, ACheckOfAReleasedHoldDoesNothing) {
    HoldFixture f;
    f.hold->deviceSeen();
    auto action = std::move(f.scheduled.front().action);
    f.hold.reset();
    action();  // under ASan: no use of the released hold
    EXPECT_TRUE(f.ended.empty());
}

TEST(IdleSleepHold, StrangeClocksStayDefined) {
    for (std::int64_t seenAt :
         {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
        HoldFixture f;
        f.now = seenAt;
        f.hold->deviceSeen();
        f.now = seenAt > 0 ? std::numeric_limits<std::int64_t>::min()
                           : std::numeric_limits<std::int64_t>::max();
        f.scheduled.front().action();
        // Far in the past: at most one more window; far in the future: ended.
        if (seenAt > 0) {
            EXPECT_EQ(f.delays.back(), Hold::windowMs);
        } else {
            EXPECT_EQ(f.ended.size(), 1u);
        }
    }
}

TEST(IdleSleepHold, TenMinutesOfPollingCostOneActivityAndAboutTenChecks) {
    HoldFixture f;
    const std::int64_t start = f.now;
    while (f.now < start + 600000) {
        f.hold->deviceSeen();
        f.now += 250;
        while (!f.scheduled.empty() && f.scheduled.front().dueAt <= f.now) {
            const std::int64_t keep = f.now;
            f.runNextCheck();
            f.now = keep;
        }
    }
    EXPECT_EQ(f.begun.size(), 1u);
    EXPECT_LE(f.delays.size(), 11u);
    while (!f.scheduled.empty()) f.runNextCheck();
    EXPECT_EQ(f.ended.size(), 1u);
}

}  // namespace
}  // namespace tolvane
