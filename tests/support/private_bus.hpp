#pragma once
// A message bus of the test's own (dbus-daemon on a socket in a temporary folder), and the
// connection of a stand-in for a system service on it. Not ready() where dbus-daemon cannot
// start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/test_env.hpp"

namespace tolvane::testing {

class PrivateBus {
  public:
    explicit PrivateBus(const TempFolder& folder)
        : socket_(folder / "bus"), config_(folder / "bus.conf") {
        folder.write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=)" +
                                     socket_.string() +
                                     R"(</listen><policy context="default">
<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
</policy></busconfig>)");
        const std::string configArg = "--config-file=" + config_.string();
        char* argv[] = {
            const_cast<char*>("dbus-daemon"),       const_cast<char*>(configArg.c_str()),
            const_cast<char*>("--nofork"),          const_cast<char*>("--nopidfile"),
            const_cast<char*>("--print-address=1"), nullptr};
        // The daemon prints its address once it accepts connections.
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        daemon_ = ::fork();
        if (daemon_ == 0) {
            // The daemon ends with the test program however that ends, and holds none of its
            // output open: CTest waits for the output to close.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(ends[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null >= 0) ::dup2(null, STDERR_FILENO);
            ::execvp("dbus-daemon", argv);
            ::_exit(127);
        }
        ::close(ends[1]);
        if (daemon_ > 0) {
            pollfd ready{ends[0], POLLIN, 0};
            char byte = 0;
            ready_ = ::poll(&ready, 1, 10'000) == 1 && ::read(ends[0], &byte, 1) == 1;
        }
        ::close(ends[0]);
    }
    ~PrivateBus() {
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ready() const { return ready_; }
    std::string address() const { return "unix:path=" + socket_.string(); }

  private:
    std::filesystem::path socket_, config_;
    pid_t daemon_ = -1;
    bool ready_ = false;
};

// A stand-in service's connection to a bus, served on a thread of its own: `install` adds its
// objects or filters (a negative result is a failure), then it takes its well-known name.
class BusService {
  public:
    BusService(const std::string& address, const char* name,
               const std::function<int(sd_bus*)>& install) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 || install(bus_) < 0 ||
            sd_bus_request_name(bus_, name, 0) < 0) {
            return;
        }
        ready_ = true;
        thread_ = std::thread([this] {
            while (!stopping_) {
                while (sd_bus_process(bus_, nullptr) > 0) {
                }
                sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~BusService() { leave(); }
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    bool ready() const { return ready_; }
    // The service goes away: calls still waiting on it fail at once.
    void leave() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
    }

  private:
    sd_bus* bus_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tolvane::testing
