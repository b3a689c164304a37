#pragma once
// Menus as GMenu models and the actions their items run.
#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

namespace tolvane::desktop {

// Adds (or replaces) the action `name` on the map; `run` is kept as long as the action.
GSimpleAction* addAction(GActionMap* map, const std::string& name, std::function<void()> run);

// Appends an item running the detailed action ("app.quit"); `accel` is shown beside it.
void appendItem(GMenu* menu, const std::string& label, const std::string& detailedAction,
                const std::string& accel = "");

// Appends an untitled item holding `submenu` (labelled when `label` is given).
void appendSubmenu(GMenu* menu, const std::string& label, GMenuModel* submenu);

// The labels of a menu model's items, in order (submenus by their label).
std::vector<std::string> itemLabels(GMenuModel* model);
// The submenu of the item at `index`, or nothing.
GMenuModel* submenuAt(GMenuModel* model, int index);
// The detailed action of the item at `index`, or "".
std::string actionAt(GMenuModel* model, int index);

}  // namespace tolvane::desktop
