#pragma once
// Announces a service through the Avahi daemon (DNS service discovery on the local network).
// Publishing and withdrawing return at once: the daemon is reached from a worker thread of the
// advertiser's own, a missing or restarting daemon is only logged, and a name taken by another
// host is replaced by the next alternative ("Tolvane Fraymark #2").
#include <memory>

#include "core/queues.hpp"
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

    // Waits until the worker has done everything asked of it so far (tests).
    void settle();

    struct State;

  private:
    static void publishNow(State& state, const std::string& name, const std::string& type,
                           std::uint16_t port);
    static void withdrawNow(State& state);

    std::unique_ptr<State> state_;
    std::unique_ptr<SerialQueue> worker_;  // the only thread that calls the client
};

}  // namespace tolvane
