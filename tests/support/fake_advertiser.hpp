#pragma once
// A service advertiser that records what it was asked, from any thread.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "net/service_advertiser.hpp"

namespace tolvane::testing {

class FakeAdvertiser : public ServiceAdvertiser {
  public:
    void publish(const std::string& name, const std::string& type, std::uint16_t port) override {
        std::lock_guard lock(mutex_);
        events_.push_back("publish " + name + " " + type + " " + std::to_string(port));
    }
    void withdraw() override {
        std::lock_guard lock(mutex_);
        events_.push_back("withdraw");
    }
    // "publish <name> <type> <port>" and "withdraw", in order.
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

}  // namespace tolvane::testing
