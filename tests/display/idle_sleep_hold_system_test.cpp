// The hold with its system parts: the logind inhibitor (here without a system bus) and the
// process's timer queue.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <vector>

#include "display/idle_sleep_hold.hpp"
#include "platform/logind_sleep_inhibitor.hpp"
#include "support/log_capture.hpp"

namespace tolvane {
namespace {

TEST(IdleSleepHoldOnThisSystem, WithoutABusTheHoldStillFollowsSightingsAndLogsOnce) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tolvane-test-bus", 1);
    testing::LogCapture log;
    {
        auto hold = FraymarkIdleSleepHold::create();
        for (int i = 0; i < 3; ++i) {
            hold->deviceSeen();
            EXPECT_TRUE(hold->holding());
            hold->stop();
            EXPECT_FALSE(hold->holding());
        }
        hold->deviceSeen();
    }  // released with a check scheduled a minute ahead: that check will do nothing
    LogindSleepInhibitor::shared().settle();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[Fraymark display] no system bus", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace tolvane
