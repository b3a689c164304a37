#include "platform/avahi_advertiser.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Without a reachable daemon (the system bus points at nothing, so nothing can be announced
// from a test), publishing returns at once and the outage is logged once, however often the
// client retries.
TEST(AvahiAdvertiser, MissingDaemonIsOnlyLoggedOnce) {
    testing::TempFolder folder;
    const std::string bus = "unix:path=" + (folder / "no-system-bus").string();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
    testing::LogCapture log;
    {
        AvahiAdvertiser advertiser;
        const auto started = std::chrono::steady_clock::now();
        advertiser.publish("Tolvane Fraymark", "_dunmarrow-fraymark._tcp", 8767);
        advertiser.publish("Tolvane Fraymark", "_dunmarrow-fraymark._tcp", 8767);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        std::this_thread::sleep_for(1500ms);
        advertiser.withdraw();
        advertiser.withdraw();
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Fraymark local Wi-Fi announcement: mDNS daemon not available", 0), 0u)
        << lines[0];

    // Withdrawing what was never published, and destroying an unused advertiser, do nothing.
    AvahiAdvertiser unused;
    unused.withdraw();
}

}  // namespace
}  // namespace tolvane
