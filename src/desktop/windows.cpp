/*
 * Builds application windows from WindowSettings and brings them to the front. When the settings
 * give the content size, the content first requests that full size. A one-shot map-event handler,
 * holding its own copy of the settings, then lowers the request to the minimum once the window is
 * shown.
 */
#include "desktop/windows.hpp"

namespace tolvane::desktop {

namespace {

void askForMinimum(GtkWidget* content, const WindowSettings& settings) {
    // Passing -1 for both sides unsets the request. A minimum with one side zero, such as 300 by
    // 0, requests width 300 and height 0.
    if (settings.minWidth > 0 || settings.minHeight > 0)
        gtk_widget_set_size_request(content, settings.minWidth, settings.minHeight);
    else
        gtk_widget_set_size_request(content, -1, -1);
}

gboolean windowShown(GtkWidget* window, GdkEvent*, gpointer settings) {
    askForMinimum(gtk_bin_get_child(GTK_BIN(window)), *static_cast<WindowSettings*>(settings));
    // Disconnecting after the first map keeps later shows from resetting the request. The settings
    // copy is freed by the destroy notify, not here.
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(windowShown), settings);
    return FALSE;
}

}  // namespace

GtkWindow* makeWindow(GtkApplication* app, const WindowSettings& settings, GtkWidget* content) {
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
    if (settings.contentSize) {
        // The content asks for its whole size until the window is shown with it, then only
        // for its minimum: the window keeps the size it was shown with.
        gtk_widget_set_size_request(content, settings.width, settings.height);
        g_signal_connect_data(
            window, "map-event", G_CALLBACK(windowShown), new WindowSettings(settings),
            [](gpointer settings, GClosure*) { delete static_cast<WindowSettings*>(settings); },
            G_CONNECT_DEFAULT);
    } else {
        askForMinimum(content, settings);
    }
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
