#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/running_server.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// The real deadline, with the server's default configuration: an idle LAN connection lives
// ten seconds from acceptance, give or take scheduling.
TEST(LanSideSlow, IdleConnectionIsCutAfterTenSeconds) {
    testing::RunningServer s;
    ASSERT_TRUE(testing::eventually([&] { return s.server->boundLanPort() != 0; }));
    testing::Client client(s.server->boundLanPort());
    ASSERT_TRUE(client.send("GET /mobile/x HTTP/1.1\r\n"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.readAll(9s).closed);
    auto reply = client.readAll(6s);
    const auto lived = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
    EXPECT_GE(lived, 9500ms);
    EXPECT_LE(lived, 14s);
}

}  // namespace
}  // namespace tolvane
