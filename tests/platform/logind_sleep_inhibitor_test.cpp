#include "platform/logind_sleep_inhibitor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/private_bus.hpp"
#include "support/test_env.hpp"

namespace tolvane {
namespace {

TEST(LogindSleepInhibitor, WithoutABusItLogsOnceAndHoldsNothing) {
    testing::TempFolder folder;
    testing::LogCapture log;
    LogindSleepInhibitor inhibitor("unix:path=" + (folder / "no-bus").string());
    const auto first = inhibitor.begin();
    const auto second = inhibitor.begin();
    EXPECT_NE(first, second);
    inhibitor.end(first);
    inhibitor.end(second);
    inhibitor.end(12345);  // never begun: nothing happens
    inhibitor.settle();
    EXPECT_EQ(inhibitor.heldLocks(), 0u);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[Fraymark display] no system bus"), std::string::npos);
}

// The lock's descriptor is copied out of the reply; a failed copy reports its own error, not
// the call's result.
TEST(LogindSleepInhibitor, AFailedCopyOfTheLockReportsWhyItFailed) {
    EXPECT_EQ(LogindSleepInhibitor::keepDescriptor(-1), -EBADF);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const int copy = LogindSleepInhibitor::keepDescriptor(ends[0]);
    EXPECT_GE(copy, 3);
    EXPECT_TRUE(::fcntl(copy, F_GETFD) & FD_CLOEXEC);
    for (int fd : {ends[0], ends[1], copy}) ::close(fd);
}

// A private message bus with a stand-in for the login manager that hands out one end of a pipe
// per lock, so the test sees exactly when the inhibitor lets its lock go.
class FakeLoginManager {
  public:
    explicit FakeLoginManager(const testing::TempFolder& folder) : daemon_(folder) {
        if (!daemon_.ready()) return;
        service_ = std::make_unique<testing::BusService>(
            address(), "org.freedesktop.login1", [this](sd_bus* bus) {
                return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1",
                                                "org.freedesktop.login1.Manager", vtable, this);
            });
    }

    ~FakeLoginManager() {
        service_.reset();
        for (int fd : readEnds_) ::close(fd);
    }

    bool ready() const { return service_ && service_->ready(); }
    std::string address() const { return daemon_.address(); }

    struct Call {
        std::string what, who, why, mode;
    };
    std::vector<Call> calls() {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    // True when every write end of lock `index` has been closed.
    bool released(std::size_t index) {
        int fd;
        {
            std::lock_guard guard(mutex_);
            if (index >= readEnds_.size()) return false;
            fd = readEnds_[index];
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) return false;
        char c;
        return ::read(fd, &c, 1) == 0;
    }

  private:
    static int inhibit(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* fake = static_cast<FakeLoginManager*>(self);
        const char *what, *who, *why, *mode;
        int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
        if (r < 0) return r;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
        {
            std::lock_guard guard(fake->mutex_);
            fake->calls_.push_back({what, who, why, mode});
            fake->readEnds_.push_back(ends[0]);
        }
        r = sd_bus_reply_method_return(m, "h", ends[1]);  // the reply carries its own copy
        ::close(ends[1]);
        return r;
    }
    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};

    testing::PrivateBus daemon_;
    std::unique_ptr<testing::BusService> service_;
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<int> readEnds_;
};

TEST(LogindSleepInhibitor, TakesAnIdleBlockLockAndLetsItGo) {
    testing::TempFolder folder;
    FakeLoginManager manager(folder);
    if (!manager.ready()) GTEST_SKIP() << "dbus-daemon could not start here";
    testing::LogCapture log;
    LogindSleepInhibitor inhibitor(manager.address());

    const auto token = inhibitor.begin();
    inhibitor.settle();
    EXPECT_EQ(inhibitor.heldLocks(), 1u);
    const auto calls = manager.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "idle");  // a sleep the user asks for is never blocked
    EXPECT_EQ(calls[0].mode, "block");
    EXPECT_EQ(calls[0].who, "Tolvane Fraymark");
    EXPECT_EQ(calls[0].why, "Tolvane Fraymark is showing the player display on a paired device.");

    inhibitor.end(token);
    inhibitor.settle();
    EXPECT_EQ(inhibitor.heldLocks(), 0u);
    EXPECT_TRUE(manager.released(0));

    // Begin and end back to back: the lock is taken and let go in order, never leaked.
    inhibitor.end(inhibitor.begin());
    inhibitor.settle();
    EXPECT_EQ(inhibitor.heldLocks(), 0u);
    EXPECT_TRUE(manager.released(1));
    EXPECT_TRUE(log.lines().empty());
}

TEST(LogindSleepInhibitor, LocksStillHeldAreLetGoWhenItGoes) {
    testing::TempFolder folder;
    FakeLoginManager manager(folder);
    if (!manager.ready()) GTEST_SKIP() << "dbus-daemon could not start here";
    {
        LogindSleepInhibitor inhibitor(manager.address());
        inhibitor.begin();
        inhibitor.settle();
    }
    EXPECT_TRUE(manager.released(0));
}

}  // namespace
}  // namespace tolvane
