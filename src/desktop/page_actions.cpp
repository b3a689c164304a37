/*
 * Registers the application actions behind the Edit and Window menus. Each editing action sends a
 * WebKit editing command to the view that the caller's callback reports as focused. The minimize
 * action iconifies the active window.
 */
#include "desktop/page_actions.hpp"

#include <string>
#include <utility>

#include "desktop/menus.hpp"

namespace tolvane::desktop {

void addPageActions(GtkApplication* app, std::function<WebKitWebView*()> focusedView) {
    auto* map = G_ACTION_MAP(app);
    const std::pair<const char*, const char*> editing[] = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},
        {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE},
        {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    for (const auto& [name, command] : editing) {
        // The command is copied into a std::string so each closure owns its text. When no view is
        // focused the action does nothing.
        addAction(map, name, [focusedView, command = std::string(command)] {
            if (WebKitWebView* view = focusedView())
                webkit_web_view_execute_editing_command(view, command.c_str());
        });
    }
    addAction(map, "minimize", [app] {
        if (GtkWindow* w = gtk_application_get_active_window(app)) gtk_window_iconify(w);
    });
    const char* minimizeKeys[] = {"<Primary>m", nullptr};
    gtk_application_set_accels_for_action(app, "app.minimize", minimizeKeys);
}

}  // namespace tolvane::desktop
