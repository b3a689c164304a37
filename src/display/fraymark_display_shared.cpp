// The process-wide display host: the user's support folder, the computer's name, the real
// clock, random source and sleep hold, and listener hooks that run a display listener on 8768.
#include <mutex>

#include "core/files.hpp"
#include "display/fraymark_display_host.hpp"
#include "display/fraymark_display_listener.hpp"
#include "display/fraymark_idle_sleep_hold.hpp"

namespace tolvane {

namespace {

std::mutex advertiserMutex;
std::shared_ptr<ServiceAdvertiser> sharedAdvertiser;  // guarded by advertiserMutex

// The hooks' own state: the listener that last became ready and the host it serves. The hook
// lock is never held while a listener starts or stops.
struct Hooks {
    std::mutex lock;
    std::shared_ptr<FraymarkDisplayListener> current;
    std::weak_ptr<FraymarkDisplayHost> host;
    std::string serviceName;
};

}  // namespace

void FraymarkDisplayHost::useAdvertiser(std::shared_ptr<ServiceAdvertiser> advertiser) {
    std::lock_guard lock(advertiserMutex);
    sharedAdvertiser = std::move(advertiser);
}

std::shared_ptr<FraymarkDisplayHost> FraymarkDisplayHost::shared() {
    static const std::shared_ptr<FraymarkDisplayHost> instance = [] {
        auto hooks = std::make_shared<Hooks>();
        // Computed once: the name devices see and the service name stay the same for the run.
        const std::string name = computerName();
        hooks->serviceName = name;

        Options o;
        o.folder = files::supportFolder();
        o.hostName = [name] { return name; };
        o.addresses = &FraymarkDisplayHost::privateAddresses;
        o.listener.start = [hooks](std::function<void(bool)> completion) {
            FraymarkDisplayListener::Options options;
            {
                std::lock_guard lock(advertiserMutex);
                options.advertiser = sharedAdvertiser;
            }
            auto listener = FraymarkDisplayListener::create(
                port, hooks->serviceName,
                [hooks](const std::optional<std::string>& peer, std::string_view data)
                    -> std::optional<std::string> {
                    std::shared_ptr<FraymarkDisplayHost> host;
                    {
                        std::lock_guard lock(hooks->lock);
                        host = hooks->host.lock();
                    }
                    if (!host) return std::nullopt;
                    return host->handleDevice(peer, data);
                },
                std::move(options));
            listener->start([hooks, listener, completion = std::move(completion)](bool ok) {
                if (ok) {
                    std::lock_guard lock(hooks->lock);
                    hooks->current = listener;
                }
                completion(ok);
            });
        };
        o.listener.stop = [hooks] {
            std::shared_ptr<FraymarkDisplayListener> removed;
            {
                std::lock_guard lock(hooks->lock);
                removed = std::move(hooks->current);
            }
            if (removed) removed->stop();
        };
        auto hold = FraymarkIdleSleepHold::create();
        o.sleepHold = {[hold] { hold->deviceSeen(); }, [hold] { hold->stop(); }};
        auto host = create(std::move(o));
        {
            std::lock_guard lock(hooks->lock);
            hooks->host = host;
        }
        return host;
    }();
    return instance;
}

}  // namespace tolvane
