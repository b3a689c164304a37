#pragma once
// Window sizes kept across launches under an autosave name, one key file per program:
// <config home>/Tolvane/<program>/windows.ini, one group per name.
#include <optional>
#include <string>
#include <utility>

namespace tolvane::desktop {

struct WindowSize {
    int width;
    int height;
};

// The size saved under `name`, when there is one at least the minimum (and sane).
std::optional<WindowSize> savedWindowSize(const std::string& program, const std::string& name,
                                          WindowSize minimum);

// Saves the size under `name`, keeping the other names of the program's file.
void saveWindowSize(const std::string& program, const std::string& name, WindowSize size);

}  // namespace tolvane::desktop
