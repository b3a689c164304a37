#include "app/entry.hpp"
#include "core/files.hpp"
#include "display/display_host.hpp"
#include "handoff/encounter_handoff.hpp"
#include "handoff/fight_handoff.hpp"
#include "handoff/lyrrow_relay.hpp"
#include "handoff/party_handoff.hpp"
#include "phone/phone_session_host.hpp"
#include "platform/avahi_advertiser.hpp"
#include "settings_link/ai_link.hpp"

namespace tolvane {

namespace {

// The one phone session host of the process; the server and the Settings owner share it.
std::shared_ptr<PhoneSessionHost> phoneSessionHost() {
    static const std::shared_ptr<PhoneSessionHost> host = [] {
        PhoneSessionHost::Options o;
        o.folder = files::supportFolder();
        o.display = {[] { return FraymarkDisplayHost::shared()->localResetCount(); },
                     [] { return FraymarkDisplayHost::shared()->resetLocalData(); }};
        return PhoneSessionHost::create(std::move(o));
    }();
    return host;
}

// The one encounter store of the process, kept in the program's support folder; the server,
// the Settings owner and the fight link reach it on the server's queue.
std::shared_ptr<EncounterHandoff> encounterHandoff() {
    static const auto handoff = std::make_shared<EncounterHandoff>(EncounterHandoff::Options{});
    return handoff;
}

}  // namespace

ServerComponents defaultComponents() {
    ServerComponents components;
    components.displayHost = FraymarkDisplayHost::shared();
    components.startDisplayIfSaved = [] { FraymarkDisplayHost::shared()->startIfSaved(); };
    components.shutdownDisplay = [] { FraymarkDisplayHost::shared()->shutdown(); };
    components.mobile = phoneSessionHost();
    // The Settings program learns of the program each time its loopback listener is ready.
    auto ai = FraymarkAILink::create();
    components.ai = ai;
    components.announce = [ai] { ai->announce(); };
    components.party = std::make_shared<FraymarkPartyHandoff>();
    components.encounterHandoff = encounterHandoff();
    components.makeFights = [encounters = std::weak_ptr(encounterHandoff())] {
        return std::make_shared<FraymarkFightHandoff>(
            std::string(FraymarkFightHandoff::defaultOrigin), HttpTransport(),
            FraymarkFightHandoff::encounterLink(encounters));
    };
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
