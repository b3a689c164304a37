#include "platform/avahi_advertiser.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <thread>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/private_bus.hpp"
#include "support/running_server.hpp"
#include "support/test_env.hpp"

namespace tolvane {
namespace {

// The system bus of every test here: a bus of the test program's own, so that nothing is ever
// announced on the network. The client library reads the bus address once per process.
const testing::PrivateBus& systemBus() {
    static const testing::TempFolder folder;
    static const testing::PrivateBus bus(folder);
    static const bool pointed = setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1) == 0;
    EXPECT_TRUE(pointed);
    return bus;
}

// Without the daemon on the bus, the outage is logged once, however often the client tries
// again.
TEST(AvahiAdvertiser, MissingDaemonIsOnlyLoggedOnce) {
    if (!systemBus().ready()) GTEST_SKIP() << "dbus-daemon could not start here";
    testing::LogCapture log;
    {
        AvahiAdvertiser advertiser;
        advertiser.publish("Tolvane Fraymark", "_dunmarrow-fraymark._tcp", 8767);
        advertiser.publish("Tolvane Fraymark", "_dunmarrow-fraymark._tcp", 8767);
        advertiser.withdraw();
        advertiser.withdraw();
        advertiser.settle();
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Fraymark local Wi-Fi announcement: mDNS daemon not available", 0), 0u)
        << lines[0];

    // Withdrawing what was never published, and destroying an unused advertiser, do nothing.
    AvahiAdvertiser unused;
    unused.withdraw();
}

// A stand-in for the Avahi daemon on a bus of the test's own: it owns the daemon's name and
// never answers a call.
class SilentAvahi {
  public:
    explicit SilentAvahi(const std::string& address)
        : service_(address, "org.freedesktop.Avahi", [this](sd_bus* bus) {
              return sd_bus_add_filter(bus, nullptr, &SilentAvahi::hold, this);
          }) {}

    bool ready() const { return service_.ready(); }
    int calls() const { return calls_.load(); }
    // The daemon goes away: the calls waiting on it fail at once.
    void leave() { service_.leave(); }

  private:
    static int hold(sd_bus_message* message, void* self, sd_bus_error*) {
        std::uint8_t type = 0;
        if (sd_bus_message_get_type(message, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) {
            return 0;
        }
        ++static_cast<SilentAvahi*>(self)->calls_;
        return 1;  // taken, and never answered
    }

    std::atomic<int> calls_{0};
    testing::BusService service_;
};

// The client's calls are synchronous round trips that a wedged daemon holds for half a minute:
// while the LAN listener's announcement waits on one, the loopback server answers at once.
TEST(AvahiAdvertiser, AWedgedDaemonHoldsUpNoListener) {
    if (!systemBus().ready()) GTEST_SKIP() << "dbus-daemon could not start here";
    SilentAvahi avahi(systemBus().address());
    ASSERT_TRUE(avahi.ready());
    testing::LogCapture log;
    auto advertiser = std::make_shared<AvahiAdvertiser>();
    {
        ServerConfig config;
        config.advertiser = advertiser;
        testing::RunningServer running({}, config);
        ASSERT_TRUE(testing::eventually([&] { return running.server->boundLanPort() != 0; }));
        ASSERT_TRUE(testing::eventually([&] { return avahi.calls() > 0; }));
        const auto reply = running.get("GET /api/appearance HTTP/1.1\r\n" +
                                       std::string(testing::kOwnHost) + "\r\n");
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
        // Answered while the daemon's call was still pending: its failure is not logged yet.
        EXPECT_TRUE(log.lines().empty());
    }
    avahi.leave();
    advertiser.reset();
}

}  // namespace
}  // namespace tolvane
