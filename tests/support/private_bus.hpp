#pragma once
// A message bus of the test's own (dbus-daemon on a socket in a temporary folder), for the
// stand-ins of system services. Not ready() where dbus-daemon cannot start.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "support/eventually.hpp"
#include "support/test_env.hpp"

extern char** environ;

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
        char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(configArg.c_str()),
                        const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"), nullptr};
        if (posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) {
            daemon_ = -1;
            return;
        }
        ready_ = eventually([this] { return std::filesystem::exists(socket_); });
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

}  // namespace tolvane::testing
