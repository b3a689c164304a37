#include <gtest/gtest.h>

#include "net/fraymark_connection_budget.hpp"
#include "net/fraymark_display_network.hpp"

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

}  // namespace
}  // namespace tolvane
