/*
 * Maps a choice to a target mode and sets it on a host only when it differs. The activation
 * observer is registered at most once for each applier.
 */
#include "suite/appearance_applier.hpp"

namespace tolvane {

std::optional<AppearanceMode> AppearanceApplier::targetFor(std::string_view choice) {
    if (choice == "light") return AppearanceMode::light;
    if (choice == "dark") return AppearanceMode::dark;
    return std::nullopt;
}

bool AppearanceApplier::apply(AppearanceHost& host, std::string_view choice) {
    const auto target = targetFor(choice);
    if (host.appearance() == target) return false;
    host.setAppearance(target);
    return true;
}

void AppearanceApplier::install(AppearanceHost& host, std::function<std::string()> choice) {
    apply(host, choice());
    // Later calls still apply at once but add no second observer, so activation keeps using the
    // first call's choice function.
    if (installed_) return;
    installed_ = true;
    host.observeBecomingActive([&host, choice] { apply(host, choice()); });
}

}  // namespace tolvane
