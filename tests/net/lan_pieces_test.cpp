#include <gtest/gtest.h>

#include <thread>

#include "net/connection_budget.hpp"
#include "net/connection_deadline.hpp"
#include "net/display_network.hpp"

namespace tolvane {
namespace {

TEST(ConnectionBudget, AdmitsUpToItsLimitAndNeverGoesBelowZero) {
    FraymarkConnectionBudget budget(2);
    EXPECT_TRUE(budget.admit());
    EXPECT_TRUE(budget.admit());
    EXPECT_FALSE(budget.admit());
    EXPECT_EQ(budget.open(), 2);
    budget.release();
    EXPECT_TRUE(budget.admit());
    for (int i = 0; i < 5; ++i) budget.release();
    EXPECT_EQ(budget.open(), 0);
    EXPECT_TRUE(budget.admit());
    EXPECT_EQ(budget.open(), 1);

    FraymarkConnectionBudget none(0);
    EXPECT_FALSE(none.admit());
    EXPECT_EQ(FraymarkConnectionBudget().limit(), 32);
    EXPECT_EQ(FraymarkConnectionBudget::idleTimeout, std::chrono::seconds(10));
}

TEST(DisplayNetworkPeer, TextOfEachEndpointKind) {
    auto address = [](const char* text) { return asio::ip::make_address(text); };
    asio::ip::address_v6 scoped = address("fe80::1").to_v6();
    scoped.scope_id(2);
    struct Case {
        asio::ip::tcp::endpoint endpoint;
        std::string text;
    };
    const Case cases[] = {
        {{address("192.168.1.20"), 5000}, "192.168.1.20"},
        {{address("10.0.0.1"), 0}, "10.0.0.1"},
        {{scoped, 80}, "fe80::1"},
        {{address("2001:db8:0:0:0:0:0:1"), 1}, "2001:db8::1"},
        {{address("::ffff:192.168.1.4"), 1}, "192.168.1.4"},
        {{address("::1"), 1}, "::1"},
        {{address("FD12::ABCD"), 1}, "fd12::abcd"},
    };
    for (const auto& c : cases) EXPECT_EQ(FraymarkDisplayNetwork::peer(c.endpoint), c.text);
}

TEST(ConnectionDeadline, FiresOnceUnlessDisarmed) {
    asio::io_context context;
    int cuts = 0;
    auto firing = ConnectionDeadline::start(context, std::chrono::milliseconds(1), [&] { ++cuts; });
    auto disarmed =
        ConnectionDeadline::start(context, std::chrono::milliseconds(1), [&] { ++cuts; });
    disarmed->disarm();
    context.run();
    EXPECT_EQ(cuts, 1);
    EXPECT_FALSE(firing->armed());
}

// The request completes in the same turn of the loop in which the deadline has already fired:
// the timer can no longer be cancelled, and only the flag keeps the request from being cut.
TEST(ConnectionDeadline, ARequestCompletedAfterTheTimerFiredIsNotCut) {
    using std::chrono::milliseconds;
    asio::io_context context;
    int cuts = 0;
    // Every timer below is due before the loop first looks, so they fire in one batch, in the
    // order of their expiry times: the completion first, then the control and the deadline.
    const auto base = std::chrono::steady_clock::now();
    asio::steady_timer completion(context);
    completion.expires_at(base - milliseconds(2));
    auto deadline = ConnectionDeadline::start(context, milliseconds(0), [&] { ++cuts; });
    // A plain timer due no later shows whether a cancel could still take the deadline back.
    asio::steady_timer control(context);
    control.expires_at(base - milliseconds(1));
    control.async_wait([](std::error_code) {});
    std::size_t controlCancelled = 99;
    completion.async_wait([&](std::error_code) {
        // Stand-in for the read that completes the request.
        controlCancelled = control.cancel();
        deadline->disarm();
    });
    context.run();
    ASSERT_EQ(controlCancelled, 0u);  // the control's timer had fired already
    EXPECT_EQ(cuts, 0);
}

}  // namespace
}  // namespace tolvane
