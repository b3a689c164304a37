#pragma once
// Announces a service through the Avahi daemon (DNS service discovery on the local network).
// Publishing returns at once: the daemon is reached from Avahi's own thread, a missing or
// restarting daemon is only logged, and a name taken by another host is replaced by the next
// alternative ("Tolvane Fraymark #2").
#include <memory>

#include "net/service_advertiser.hpp"

namespace tolvane {

class AvahiAdvertiser final : public ServiceAdvertiser {
public:
    AvahiAdvertiser();
    ~AvahiAdvertiser() override;
    AvahiAdvertiser(const AvahiAdvertiser&) = delete;
    AvahiAdvertiser& operator=(const AvahiAdvertiser&) = delete;

    void publish(const std::string& name, const std::string& type, std::uint16_t port) override;
    void withdraw() override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace tolvane
