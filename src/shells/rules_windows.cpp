/*
 * Opens a rules PDF in its own window with a document view, and hands it to the desktop's default
 * program when it cannot be loaded. Each open builds a new toplevel window around a scrolled view,
 * jumps to the asked page after the first layout when the page lies in the document, and records
 * the window in windows_. Closing a window only hides it; hidden windows are destroyed at the next
 * open, and the rest by the destructor.
 */
#include "shells/rules_windows.hpp"

#include <evince-document.h>
#include <evince-view.h>

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "desktop/workspace.hpp"
#include "shells/navigation_policy.hpp"

namespace tolvane::shells {

RulesWindows::~RulesWindows() {
    for (GtkWindow* window : windows_) gtk_widget_destroy(GTK_WIDGET(window));
}

void RulesWindows::open(const std::filesystem::path& file, const std::string& title,
                        std::optional<std::int64_t> page) {
    // The function-local static runs ev_init once per process, and its result decides every later
    // load.
    static const bool ready = ev_init();
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    GError* error = nullptr;
    // A failed init, or a path that cannot become a URI, skips loading and goes straight to the
    // fallback below.
    EvDocument* document = ready && uri ? ev_document_factory_get_document(uri, &error) : nullptr;
    if (!document) {
        log::line("Rules document handed to the default program: " + file.string() +
                  (error ? std::string(" (") + error->message + ")" : std::string()));
        g_clear_error(&error);
        // With no URI, the failure is only logged.
        if (uri) desktop::openURI(uri);
        g_free(uri);
        return;
    }
    g_free(uri);
    const int pages = ev_document_get_n_pages(document);
    EvDocumentModel* model = ev_document_model_new_with_document(document);
    g_object_unref(document);
    ev_document_model_set_sizing_mode(model, EV_SIZING_AUTOMATIC);
    GtkWidget* view = ev_view_new();
    ev_view_set_model(EV_VIEW(view), model);
    // pages bounds the page number, so a page below 1 or past the end sets no page at all.
    if (const auto index = pageIndex(page, pages)) {
        // A page chosen before the view has laid itself out leaves it blank: it is chosen
        // once the first layout (at the view's first allocation) is done.
        g_object_set_data(G_OBJECT(view), "tolvane-page", GINT_TO_POINTER(*index + 1));
        g_signal_connect_after(
            view, "size-allocate", G_CALLBACK(+[](GtkWidget* v, GdkRectangle*, gpointer m) {
                const int chosen = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(v), "tolvane-page"));
                if (chosen == 0) return;
                // Cleared on the first allocation, so later resizes leave the reader's page alone.
                g_object_set_data(G_OBJECT(v), "tolvane-page", nullptr);
                // The idle source takes its own model reference, so the page can be set after the
                // model is unreffed below. The destroy function releases that reference and
                // deletes the pair.
                g_idle_add_full(
                    G_PRIORITY_DEFAULT_IDLE,
                    [](gpointer data) -> gboolean {
                        auto* pending = static_cast<std::pair<EvDocumentModel*, int>*>(data);
                        ev_document_model_set_page(pending->first, pending->second);
                        log::line("Rules window at page " +
                                  std::to_string(ev_document_model_get_page(pending->first) + 1));
                        return G_SOURCE_REMOVE;
                    },
                    new std::pair<EvDocumentModel*, int>(EV_DOCUMENT_MODEL(g_object_ref(m)),
                                                         chosen - 1),
                    [](gpointer data) {
                        auto* pending = static_cast<std::pair<EvDocumentModel*, int>*>(data);
                        g_object_unref(pending->first);
                        delete pending;
                    });
            }),
            model);
    }
    g_object_unref(model);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(scroll), view);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 820, 980);
    gtk_container_add(GTK_CONTAINER(window), scroll);
    // Closing only hides the window, so its pointer in windows_ stays usable until it is destroyed
    // here.
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    // The window is added to the application when there is one, so it counts among the
    // application's windows.
    if (GApplication* app = g_application_get_default(); app && GTK_IS_APPLICATION(app))
        gtk_application_add_window(GTK_APPLICATION(app), GTK_WINDOW(window));
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    log::line("Rules window: " + title);

    // Windows closed since the last opening go; the rest keep their order.
    const auto hidden = std::stable_partition(windows_.begin(), windows_.end(), [](GtkWindow* w) {
        return gtk_widget_get_visible(GTK_WIDGET(w));
    });
    // The new window is not in windows_ yet, so it is never among those destroyed.
    for (auto it = hidden; it != windows_.end(); ++it) gtk_widget_destroy(GTK_WIDGET(*it));
    windows_.erase(hidden, windows_.end());
    windows_.push_back(GTK_WINDOW(window));
}

}  // namespace tolvane::shells
