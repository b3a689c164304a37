// The shells' menu bar as a GIO menu model: no display needed.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "desktop/menus.hpp"
#include "shells/app_delegate.hpp"

namespace tolvane::shells {
namespace {

// Returns the item's "accel" attribute, or an empty string when the item has none, as for About
// below. The string filled in by g_menu_model_get_item_attribute belongs to the caller, so it is
// copied and then freed.
std::string accelAt(GMenuModel* model, int index) {
    gchar* accel = nullptr;
    std::string out;
    if (g_menu_model_get_item_attribute(model, index, "accel", "s", &accel)) {
        out = accel;
        g_free(accel);
    }
    return out;
}

// "label (action, accel)" for each item of a menu, sections flattened with a "--" between.
std::vector<std::string> describe(GMenuModel* menu) {
    std::vector<std::string> items;
    for (int i = 0; i < g_menu_model_get_n_items(menu); ++i) {
        // A section link means this item holds a nested model instead of a label. Its items are
        // spliced in place, preceded by "--" only when something came before, so a leading section
        // gets no separator. The link is a new reference and is released after use.
        if (GMenuModel* section = g_menu_model_get_item_link(menu, i, G_MENU_LINK_SECTION)) {
            if (!items.empty()) items.push_back("--");
            for (const auto& item : describe(section)) items.push_back(item);
            g_object_unref(section);
            continue;
        }
        // Plain items are read from the same menu at the same index i, so the label, action and
        // accelerator all belong to one item.
        items.push_back(desktop::itemLabels(menu)[i] + " (" + desktop::actionAt(menu, i) + ", " +
                        accelAt(menu, i) + ")");
    }
    return items;
}

TEST(ShellMenubar, ApplicationEditWindowThenHelp) {
    // The application is made the default while the menu is built. It is cleared again before its
    // last reference is dropped at the end.
    GApplication* app = g_application_new("com.tolvane.menutest", G_APPLICATION_NON_UNIQUE);
    g_application_set_default(app);
    GMenu* menubar = shellMenubar(ShellConfig::pellucar(), "/nonexistent");
    auto* bar = G_MENU_MODEL(menubar);
    EXPECT_EQ(desktop::itemLabels(bar),
              (std::vector<std::string>{"Tolvane Pellucar", "Edit", "Window", "Help"}));
    // Three sections in the application menu give the two "--" separators. About has no
    // accelerator, so its accel part is empty.
    EXPECT_EQ(describe(desktop::submenuAt(bar, 0)),
              (std::vector<std::string>{"About Tolvane Pellucar (app.about, )", "--",
                                        "Hide Tolvane Pellucar (app.hide, <Primary>h)", "--",
                                        "Quit Tolvane Pellucar (app.quit, <Primary>q)"}));
    EXPECT_EQ(
        describe(desktop::submenuAt(bar, 1)),
        (std::vector<std::string>{"Undo (app.undo, <Primary>z)", "Cut (app.cut, <Primary>x)",
                                  "Copy (app.copy, <Primary>c)", "Paste (app.paste, <Primary>v)",
                                  "Select All (app.select-all, <Primary>a)"}));
    EXPECT_EQ(describe(desktop::submenuAt(bar, 2)),
              (std::vector<std::string>{"Minimize (app.minimize, <Primary>m)"}));
    // For Help only the labels are checked, not actions or accelerators.
    EXPECT_EQ(desktop::itemLabels(desktop::submenuAt(bar, 3)),
              (std::vector<std::string>{"Tolvane Pellucar Help", "Open Tolvane Settings Help"}));
    // Teardown order: the menu bar is released first, then the default application is cleared and
    // the application is unreferenced.
    g_object_unref(menubar);
    g_application_set_default(nullptr);
    g_object_unref(app);
}

}  // namespace
}  // namespace tolvane::shells
