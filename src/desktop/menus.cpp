/*
 * Builds GIO actions and menu models and reads them back. addAction wraps a std::function in a
 * parameterless GSimpleAction, and appendItem and appendSubmenu add items to a GMenu. itemLabels,
 * submenuAt and actionAt read a model's labels, submenu links and action names, so menus can be
 * inspected without being shown.
 */
#include "desktop/menus.hpp"

namespace tolvane::desktop {

GSimpleAction* addAction(GActionMap* map, const std::string& name, std::function<void()> run) {
    GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
    auto* held = new std::function<void()>(std::move(run));
    // The action owns the heap copy: set_data_full deletes it when the action is finalized, so the
    // pointer given to the activate signal lives as long as the action.
    g_object_set_data_full(G_OBJECT(action), "tolvane-run", held,
                           [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer p) {
                         (*static_cast<std::function<void()>*>(p))();
                     }),
                     held);
    g_action_map_add_action(map, G_ACTION(action));
    // The map now holds the action's only reference, so the returned pointer is borrowed and valid
    // while the map keeps the action.
    g_object_unref(action);
    return action;
}

void appendItem(GMenu* menu, const std::string& label, const std::string& detailedAction,
                const std::string& accel) {
    GMenuItem* item = g_menu_item_new(label.c_str(), detailedAction.c_str());
    // The accelerator is stored as a string ("s") attribute named "accel".
    if (!accel.empty()) g_menu_item_set_attribute(item, "accel", "s", accel.c_str());
    g_menu_append_item(menu, item);
    g_object_unref(item);
}

void appendSubmenu(GMenu* menu, const std::string& label, GMenuModel* submenu) {
    // An empty label gives the submenu item no label.
    GMenuItem* item = g_menu_item_new_submenu(label.empty() ? nullptr : label.c_str(), submenu);
    g_menu_append_item(menu, item);
    g_object_unref(item);
}

std::vector<std::string> itemLabels(GMenuModel* model) {
    std::vector<std::string> labels;
    const int n = g_menu_model_get_n_items(model);
    for (int i = 0; i < n; ++i) {
        gchar* label = nullptr;
        if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
            labels.emplace_back(label);
            g_free(label);
        } else {
            // An item without a label, such as a section, gives an empty string so that the
            // indices still match the model.
            labels.emplace_back();
        }
    }
    return labels;
}

GMenuModel* submenuAt(GMenuModel* model, int index) {
    GMenuModel* sub = g_menu_model_get_item_link(model, index, G_MENU_LINK_SUBMENU);
    if (sub) g_object_unref(sub);  // still held by the parent model
    return sub;
}

std::string actionAt(GMenuModel* model, int index) {
    gchar* action = nullptr;
    std::string out;
    if (g_menu_model_get_item_attribute(model, index, G_MENU_ATTRIBUTE_ACTION, "s", &action)) {
        out = action;
        g_free(action);
    }
    // Empty when the item has no action attribute.
    return out;
}

}  // namespace tolvane::desktop
