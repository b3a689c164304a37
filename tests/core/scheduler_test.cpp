#include "core/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/queues.hpp"
#include "support/log_capture.hpp"

namespace tolvane {
namespace {

TEST(Schedule, RunsEachWorkOnceOnTheTimerThreadAfterItsDelay) {
    std::promise<std::vector<int>> done;
    auto order = std::make_shared<std::vector<int>>();
    const auto caller = std::this_thread::get_id();
    std::thread::id ranOn;
    // Both run on the one timer thread, so the vector needs no lock; the later one ends the
    // test, and a delay below zero runs at once.
    schedule(200, [&, order] {
        order->push_back(2);
        done.set_value(*order);
    });
    schedule(-5, [order, &ranOn] {
        ranOn = std::this_thread::get_id();
        order->push_back(1);
    });
    EXPECT_EQ(done.get_future().get(), (std::vector<int>{1, 2}));
    EXPECT_NE(ranOn, caller);
}

// Work that throws, on a serial queue or on the timer thread, ends that work only: one line is
// logged, the thread runs the next work, and a caller waiting in sync() is released.
TEST(Schedule, WorkThatThrowsIsLoggedAndTheThreadGoesOn) {
    testing::LogCapture log;
    SerialQueue queue("test.queue");
    // The second work of each case is posted after the first and runs after it.
    const struct {
        const char* name;
        std::function<void(int order, std::function<void()>)> post;
        std::function<void()> fail;
        const char* line;
    } cases[] = {
        {"serial queue", [&](int, std::function<void()> work) { queue.post(std::move(work)); },
         [] { throw std::runtime_error("thrown"); }, "[Tolvane] work on test.queue failed: thrown"},
        {"timer",
         [](int order, std::function<void()> work) { schedule(order * 50, std::move(work)); },
         [] { throw std::runtime_error("thrown"); },
         "[Tolvane] work on tolvane.timers failed: thrown"},
        {"timer, not an exception",
         [](int order, std::function<void()> work) { schedule(order * 50, std::move(work)); },
         [] { throw 42; }, "[Tolvane] work on tolvane.timers failed: unknown"},
    };
    for (const auto& c : cases) {
        log.clear();
        std::promise<void> after;
        std::atomic<int> runs{0};
        c.post(0, [&] {
            ++runs;
            c.fail();
        });
        c.post(1, [&] { after.set_value(); });
        EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << c.name;
        EXPECT_EQ(runs, 1) << c.name;
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.name;
    }
    EXPECT_NO_THROW(queue.sync([] { throw std::runtime_error("thrown"); }));
    bool ran = false;
    queue.sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// A backstop whose own log line fails (the sink throws) still ends only the work that threw:
// nothing leaves its catch.
TEST(Schedule, ABackstopWhoseLineFailsStillGoesOn) {
    auto previous = log::setSink([](std::string_view) { throw std::runtime_error("sink"); });
    SerialQueue queue("test.queue");
    EXPECT_NO_THROW(queue.sync([] { throw std::runtime_error("thrown"); }));
    bool ran = false;
    queue.sync([&] { ran = true; });
    log::setSink(std::move(previous));
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tolvane
