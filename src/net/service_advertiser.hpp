#pragma once
// Announces a listener on the local network (DNS service discovery). Publishing never fails
// or delays the listener: an advertiser that cannot reach its daemon only logs.
#include <cstdint>
#include <string>

namespace tolvane {

class ServiceAdvertiser {
public:
    virtual ~ServiceAdvertiser() = default;
    // Announces `name` of `type` (for example "_x._tcp") on `port` in the default domain.
    virtual void publish(const std::string& name, const std::string& type,
                         std::uint16_t port) = 0;
    // Takes the announcement back; nothing when none is up.
    virtual void withdraw() = 0;
};

}  // namespace tolvane
