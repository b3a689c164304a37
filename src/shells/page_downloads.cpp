/*
 * Connects a WebKit context's downloads to a save chooser and a DownloadTracker. attach routes
 * each new download to started, which takes a reference and connects the download's signals.
 * decide-destination opens a modal chooser; its answer goes to chosen, which asks the tracker for
 * a temporary path beside the chosen file and sets it as the destination, or cancels. failed and
 * finished go to ended, which asks the tracker for a problem to show; on finished it also marks
 * the download ended and drops the reference. Every handler receives a raw pointer to this object.
 */
#include "shells/page_downloads.hpp"

#include "core/log.hpp"
#include "desktop/alert.hpp"

namespace tolvane::shells {

namespace {

// The download's address is its tracker key, and it stays valid while the reference taken in
// started is held.
DownloadId idOf(WebKitDownload* download) {
    return reinterpret_cast<DownloadId>(download);
}

// Set once WebKit has reported the end: a save chooser answered later does nothing.
constexpr const char* endedKey = "tolvane-ended";

}  // namespace

PageDownloads::PageDownloads(const ShellConfig& config, std::function<GtkWindow*()> parent)
    : config_(config),
      parent_(std::move(parent)),
      tracker_(config.downloadPrefix, config.downloadSuffix) {}

void PageDownloads::attach(WebKitWebContext* context) {
    g_signal_connect(context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                         static_cast<PageDownloads*>(self)->started(download);
                     }),
                     this);
}

void PageDownloads::started(WebKitDownload* download) {
    // Held until WebKit's last report, which is always "finished".
    g_object_ref(download);
    g_signal_connect(
        download, "decide-destination",
        G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer self) -> gboolean {
            static_cast<PageDownloads*>(self)->chooseDestination(d, suggested);
            return TRUE;
        }),
        this);
    g_signal_connect(download, "failed",
                     G_CALLBACK(+[](WebKitDownload* d, GError* error, gpointer self) {
                         static_cast<PageDownloads*>(self)->ended(d, error);
                     }),
                     this);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer self) {
                         static_cast<PageDownloads*>(self)->ended(d, nullptr);
                     }),
                     this);
}

void PageDownloads::chooseDestination(WebKitDownload* download, const char* suggested) {
    GtkWidget* chooser =
        gtk_file_chooser_dialog_new("Save", parent_(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    auto* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    gtk_file_chooser_set_create_folders(files, TRUE);
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    gtk_file_chooser_set_current_folder(files, folder ? folder : g_get_home_dir());
    // A configured proposed name replaces the page's suggestion. With neither, the name field
    // starts empty.
    const std::string name = config_.proposedDownloadName.value_or(suggested ? suggested : "");
    gtk_file_chooser_set_current_name(files, name.c_str());
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    // The chooser keeps the download alive until it is answered.
    g_object_set_data_full(G_OBJECT(chooser), "tolvane-download", g_object_ref(download),
                           g_object_unref);
    // The dialog is destroyed right after chosen returns, which also drops the reference it held
    // on the download.
    g_signal_connect(
        chooser, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer self) {
            auto* d = static_cast<WebKitDownload*>(
                g_object_get_data(G_OBJECT(dialog), "tolvane-download"));
            static_cast<PageDownloads*>(self)->chosen(d, response, GTK_FILE_CHOOSER(dialog));
            gtk_widget_destroy(GTK_WIDGET(dialog));
        }),
        this);
    log::line("Save chooser: " + name);
    gtk_widget_show(chooser);
}

void PageDownloads::chosen(WebKitDownload* download, int response, GtkFileChooser* chooser) {
    // If the download finished while the chooser was open, the answer is ignored.
    if (g_object_get_data(G_OBJECT(download), endedKey)) return;
    gchar* file =
        response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(chooser) : nullptr;
    // Cancel, closing the dialog, a path the tracker refuses, or a file name that cannot become a
    // URI all end in the cancel below.
    const auto temporary = file ? tracker_.destinationChosen(idOf(download), file) : std::nullopt;
    g_free(file);
    gchar* uri = temporary ? g_filename_to_uri(temporary->c_str(), nullptr, nullptr) : nullptr;
    if (!uri) {
        // Nothing chosen: the download does not go on, and its cancel shows nothing.
        tracker_.cancelling(idOf(download));
        webkit_download_cancel(download);
        return;
    }
    webkit_download_set_destination(download, uri);
    g_free(uri);
}

void PageDownloads::ended(WebKitDownload* download, const GError* error) {
    std::optional<std::string> problem;
    if (error) {
        problem = tracker_.failed(idOf(download), error->message);
    } else {
        // A failed download is reported finished right after; the tracker has forgotten it.
        const bool running = tracker_.running(idOf(download));
        problem = tracker_.finished(idOf(download));
        if (running && !problem) log::line("Download saved");
        // The mark is set on the object before this reference goes, so a chooser still open, which
        // holds its own reference, can see that the download ended.
        g_object_set_data(G_OBJECT(download), endedKey, GINT_TO_POINTER(1));
        g_object_unref(download);
    }
    if (problem) showFailure(*problem);
}

void PageDownloads::showFailure(const std::string& message) {
    // The alert runs from an idle callback, after the signal handler has returned. The callback
    // owns the Failure, which unique_ptr frees after the alert.
    struct Failure {
        PageDownloads* self;
        desktop::AlertText alert;
    };
    // Shown once WebKit's report has been handled.
    g_idle_add(
        [](gpointer data) -> gboolean {
            std::unique_ptr<Failure> failure(static_cast<Failure*>(data));
            desktop::showAlert(failure->alert, failure->self->parent_());
            return G_SOURCE_REMOVE;
        },
        new Failure{this, {config_.saveFailedTitle, message, {"OK"}, true}});
}

// The tracker passes back each running id, and it is cast back to the download that idOf made it
// from.
void PageDownloads::abandonAll() {
    tracker_.abandonAll(
        [](DownloadId id) { webkit_download_cancel(reinterpret_cast<WebKitDownload*>(id)); });
}

}  // namespace tolvane::shells
