#pragma once
// The program side of the suite's appearance on GTK: the light or dark preference of the
// program's windows, applied at launch and again each time the program becomes active.
#include <optional>

#include "suite/appearance_applier.hpp"

namespace tolvane {

class SuiteAppearanceApp {
  public:
    // Applies the file's choice to the program; "system" follows the desktop's own
    // color-scheme where the desktop publishes one, else the session's GTK setting.
    static void apply();
    // Applies now and, registered once per process, each time the program becomes active.
    static void install();
    // The appearance last set on the program (nothing: following the system).
    static std::optional<AppearanceMode> applied();
};

// The desktop's color-scheme preference from the settings portal: dark, light or nothing.
std::optional<AppearanceMode> desktopColorScheme();

}  // namespace tolvane
