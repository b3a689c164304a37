#include "core/scheduler.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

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

}  // namespace
}  // namespace tolvane
