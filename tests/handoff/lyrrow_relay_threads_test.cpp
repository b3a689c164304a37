#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "handoff/fake_transport.hpp"
#include "handoff/lyrrow_relay.hpp"

namespace tolvane {
namespace {

// The voice queries of one round end on different threads at the same moment; the round's
// function still runs exactly once, with every probe in origin order.
TEST(LyrrowProbeRound, EndsOnceWhenQueriesFinishOnTwoThreads) {
    testing::FakeTransport fake;
    const FraymarkLyrrowRelay relay({"http://127.0.0.1:3211", "http://127.0.0.1:3210"},
                                    fake.transport());
    for (int run = 0; run < 1000; ++run) {
        std::atomic<int> calls{0};
        std::vector<std::string> origins;
        relay.probeAll([&](std::vector<FraymarkLyrrowRelay::Probe> probes) {
            ++calls;
            for (auto& probe : probes) origins.push_back(probe.origin);
        });
        auto waiting = fake.takeAll();
        ASSERT_EQ(waiting.size(), 2u);
        std::barrier start(2);
        auto finish = [&](std::size_t i) {
            start.arrive_and_wait();
            waiting[i].second(testing::reply(200, R"({"ready":true})"));
        };
        std::thread first(finish, 0), second(finish, 1);
        first.join();
        second.join();
        ASSERT_EQ(calls.load(), 1) << "run " << run;
        ASSERT_EQ(origins,
                  (std::vector<std::string>{"http://127.0.0.1:3211", "http://127.0.0.1:3210"}));
    }
}

}  // namespace
}  // namespace tolvane
