// The process-wide display host: the user's support folder, the computer's name, the real
// clock, random source and sleep hold, and listener hooks that run a display listener on 8768.
#include <mutex>

#include "core/files.hpp"
#include "display/display_host.hpp"
#include "display/display_listener_hooks.hpp"
#include "display/idle_sleep_hold.hpp"
#include "platform/computer_name.hpp"

namespace tolvane {

namespace {
struct SharedAdvertiser {
    std::mutex mutex;
    std::shared_ptr<ServiceAdvertiser> advertiser;  // guarded by mutex
};
SharedAdvertiser& sharedAdvertiser() {
    static auto& shared = *new SharedAdvertiser;
    return shared;
}
}  // namespace

void FraymarkDisplayHost::useAdvertiser(std::shared_ptr<ServiceAdvertiser> advertiser) {
    std::lock_guard lock(sharedAdvertiser().mutex);
    sharedAdvertiser().advertiser = std::move(advertiser);
}

std::shared_ptr<FraymarkDisplayHost> FraymarkDisplayHost::shared() {
    // Never destroyed, nor what it holds: the display thread answers devices until the
    // process is gone.
    static const auto& instance = *new std::shared_ptr<FraymarkDisplayHost>([] {
        // Computed once: the name devices see and the service name stay the same for the run.
        const std::string name = trimmedHostName(computerName());
        // The hooks live as long as the process-wide host.
        static const auto& hooks = *new auto(FraymarkDisplayListenerHooks::create(port, name, [] {
            FraymarkDisplayListener::Options options;
            std::lock_guard lock(sharedAdvertiser().mutex);
            options.advertiser = sharedAdvertiser().advertiser;
            return options;
        }));
        Options o;
        o.folder = files::supportFolder();
        o.hostName = [name] { return name; };
        o.addresses = &FraymarkDisplayHost::privateAddresses;
        o.listener = hooks->hooks();
        auto hold = FraymarkIdleSleepHold::create();
        o.sleepHold = {[hold] { hold->deviceSeen(); }, [hold] { hold->stop(); }};
        auto host = create(std::move(o));
        hooks->serve(host);
        return host;
    }());
    return instance;
}

}  // namespace tolvane
