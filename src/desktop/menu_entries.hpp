#pragma once
// Menu items as plain values, apart from GTK, and the Edit and Window menus that every
// program of the suite shows.
#include <string>
#include <vector>

namespace tolvane::desktop {

struct MenuEntry {
    std::string label;
    std::string action;  // detailed action, "app.quit"
    std::string accel;   // shown beside the item; empty for none
    bool operator==(const MenuEntry&) const = default;
};

// Undo, Cut, Copy, Paste, Select All on the focused page; there is no Redo.
inline std::vector<MenuEntry> editMenu() {
    return {{"Undo", "app.undo", "<Primary>z"},
            {"Cut", "app.cut", "<Primary>x"},
            {"Copy", "app.copy", "<Primary>c"},
            {"Paste", "app.paste", "<Primary>v"},
            {"Select All", "app.select-all", "<Primary>a"}};
}

inline std::vector<MenuEntry> windowMenu() {
    return {{"Minimize", "app.minimize", "<Primary>m"}};
}

}  // namespace tolvane::desktop
