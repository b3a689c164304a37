#include "app/entry.hpp"
#include "core/files.hpp"
#include "display/fraymark_display_host.hpp"
#include "platform/avahi_advertiser.hpp"
#include "settings_link/fraymark_ai_link.hpp"
#include "settings_link/settings_owner.hpp"

namespace tolvane {

namespace {

// What the Settings owner reaches of the phone sessions and the encounter store. Until those
// are built, the phone side is the display host's devices alone (what the phone host's reset
// does first), and the encounter store is empty and saved as an empty list.
FraymarkSettingsOwner::Hooks settingsHooks() {
    FraymarkSettingsOwner::Hooks hooks;
    hooks.localResetSummary = [] {
        return FraymarkSettingsOwner::Counts{
            {"pairedPhones", 0},
            {"sharedCharacters", 0},
            {"displayDevices", FraymarkDisplayHost::shared()->localResetCount()}};
    };
    hooks.resetLocalData = []() -> std::optional<FraymarkSettingsOwner::Counts> {
        auto devices = FraymarkDisplayHost::shared()->resetLocalData();
        if (!devices) return std::nullopt;
        return FraymarkSettingsOwner::Counts{
            {"pairedPhones", 0}, {"sharedCharacters", 0}, {"displayDevices", *devices}};
    };
    hooks.encounterCount = [] { return std::int64_t{0}; };
    hooks.resetEncounters = []() -> std::optional<std::int64_t> {
        const auto folder = files::supportFolder();
        if (!files::ensureFolder(folder) ||
            !files::atomicWrite(folder / "ostrel-encounters.json", "[]")) {
            return std::nullopt;
        }
        return 0;
    };
    return hooks;
}

}  // namespace

ServerComponents defaultComponents() {
    ServerComponents components;
    components.displayHost = FraymarkDisplayHost::shared();
    components.startDisplayIfSaved = [] { FraymarkDisplayHost::shared()->startIfSaved(); };
    components.shutdownDisplay = [] { FraymarkDisplayHost::shared()->shutdown(); };
    FraymarkSettingsOwner::Options settings;
    settings.hooks = settingsHooks();
    components.settings = FraymarkSettingsOwner::create(std::move(settings));
    // The Settings program learns of the program each time its loopback listener is ready.
    auto ai = FraymarkAILink::create();
    components.ai = ai;
    components.announce = [ai] { ai->announce(); };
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
