#include "app/entry.hpp"
#include "display/fraymark_display_host.hpp"
#include "handoff/fight_handoff.hpp"
#include "handoff/lyrrow_relay.hpp"
#include "platform/avahi_advertiser.hpp"
#include "settings_link/fraymark_ai_link.hpp"

namespace tolvane {

ServerComponents defaultComponents() {
    ServerComponents components;
    components.displayHost = FraymarkDisplayHost::shared();
    components.startDisplayIfSaved = [] { FraymarkDisplayHost::shared()->startIfSaved(); };
    components.shutdownDisplay = [] { FraymarkDisplayHost::shared()->shutdown(); };
    // The Settings program learns of the program each time its loopback listener is ready.
    auto ai = FraymarkAILink::create();
    components.ai = ai;
    components.announce = [ai] { ai->announce(); };
    components.makeFights = [] { return std::make_shared<FraymarkFightHandoff>(); };
    components.lyrrow = std::make_shared<FraymarkLyrrowRelay>();
    return components;
}

ServerConfig defaultConfig(std::shared_ptr<MainQueue> mainQueue) {
    ServerConfig config;
    config.mainQueue = std::move(mainQueue);
    // Players' phones and display devices find their ports by these announcements.
    config.advertiser = std::make_shared<AvahiAdvertiser>();
    FraymarkDisplayHost::useAdvertiser(std::make_shared<AvahiAdvertiser>());
    return config;
}

}  // namespace tolvane
