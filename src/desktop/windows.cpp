#include "desktop/windows.hpp"

namespace tolvane::desktop {

GtkWindow* makeWindow(GtkApplication* app, const WindowSettings& settings, GtkWidget* content) {
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
    if (settings.minWidth > 0 || settings.minHeight > 0)
        gtk_widget_set_size_request(content, settings.minWidth, settings.minHeight);
    gtk_container_add(GTK_CONTAINER(window), content);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (settings.hideOnClose)
        g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    return GTK_WINDOW(window);
}

void present(GtkWindow* window) {
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_window_deiconify(window);
    gtk_window_present_with_time(window, GDK_CURRENT_TIME);
}

}  // namespace tolvane::desktop
