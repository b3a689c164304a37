#pragma once
// Program windows: built from a table of settings, hidden rather than destroyed when closed,
// and brought back to the front.
#include <gtk/gtk.h>

#include <string>

namespace tolvane::desktop {

struct WindowSettings {
    std::string title;
    int width = 800;
    int height = 600;
    int minWidth = 0;
    int minHeight = 0;
    // Closing only hides the window; otherwise the program handles "delete-event" itself.
    bool hideOnClose = true;
    // The width and height are the content's: the window grows by the menu bar it draws.
    bool contentSize = false;
};

// A centred application window holding `content` (sized at least to the minimum). Closing it
// only hides it (unless the settings say otherwise), so its content and page keep running.
GtkWindow* makeWindow(GtkApplication* app, const WindowSettings& settings, GtkWidget* content);

// Deiconifies the window and brings it to the front.
void present(GtkWindow* window);

}  // namespace tolvane::desktop
