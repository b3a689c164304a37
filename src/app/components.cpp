#include "app/entry.hpp"
#include "display/fraymark_display_host.hpp"

namespace tolvane {

ServerComponents defaultComponents() {
    ServerComponents components;
    components.displayHost = FraymarkDisplayHost::shared();
    components.startDisplayIfSaved = [] { FraymarkDisplayHost::shared()->startIfSaved(); };
    components.shutdownDisplay = [] { FraymarkDisplayHost::shared()->shutdown(); };
    return components;
}

}  // namespace tolvane
