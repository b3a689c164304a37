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
#include "settings_link/settings_owner.hpp"

namespace tolvane {

namespace {

// The one phone session host of the process; the server and the Settings owner share it. Like
// the encounter store, never destroyed: the HTTP client's workers may still answer into it
// while the process exits.
std::shared_ptr<PhoneSessionHost> phoneSessionHost() {
    static const auto& host = *new std::shared_ptr<PhoneSessionHost>([] {
        PhoneSessionHost::Options o;
        o.folder = files::supportFolder();
        o.display = {[] { return FraymarkDisplayHost::shared()->localResetCount(); },
                     [] { return FraymarkDisplayHost::shared()->resetLocalData(); }};
        return PhoneSessionHost::create(std::move(o));
    }());
    return host;
}

// The one encounter store of the process, kept in the program's support folder; the server,
// the Settings owner and the fight link reach it on the server's queue.
std::shared_ptr<EncounterHandoff> encounterHandoff() {
    static const auto& handoff =
        *new auto(std::make_shared<EncounterHandoff>(EncounterHandoff::Options{}));
    return handoff;
}

// What the Settings owner counts and clears: the phone sessions (which reset the display
// devices first) and the encounter store.
FraymarkSettingsOwner::Hooks settingsHooks() {
    auto counts = [](const std::map<std::string, int>& from) {
        return FraymarkSettingsOwner::Counts(from.begin(), from.end());
    };
    FraymarkSettingsOwner::Hooks hooks;
    hooks.localResetSummary = [counts] { return counts(phoneSessionHost()->localResetSummary()); };
    hooks.resetLocalData = [counts]() -> std::optional<FraymarkSettingsOwner::Counts> {
        auto before = phoneSessionHost()->resetLocalData();
        if (!before) return std::nullopt;
        return counts(*before);
    };
    hooks.encounterCount = [] {
        return static_cast<std::int64_t>(encounterHandoff()->commands().size());
    };
    hooks.resetEncounters = []() -> std::optional<std::int64_t> {
        auto deleted = static_cast<std::int64_t>(encounterHandoff()->commands().size());
        if (!encounterHandoff()->resetReceipts()) return std::nullopt;
        return deleted;
    };
    return hooks;
}

}  // namespace

ServerComponents defaultComponents() {
    ServerComponents components;
    components.displayHost = FraymarkDisplayHost::shared();
    components.startDisplayIfSaved = [] { FraymarkDisplayHost::shared()->startIfSaved(); };
    components.shutdownDisplay = [] { FraymarkDisplayHost::shared()->shutdown(); };
    components.mobile = phoneSessionHost();
    components.mobileLater = phoneSessionHost();
    FraymarkSettingsOwner::Options settings;
    settings.hooks = settingsHooks();
    components.settings = FraymarkSettingsOwner::create(std::move(settings));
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
