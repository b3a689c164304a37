/*
 * Shows an AlertText as a modal GTK message dialog and keeps a list of the dialogs now running so
 * that dismissAlerts can answer them from outside. showAlert logs first and builds the dialog. It
 * registers the dialog in showing while gtk_dialog_run waits in its nested loop, then unregisters
 * and destroys it.
 */
#include "desktop/alert.hpp"

#include <algorithm>
#include <vector>

#include "core/log.hpp"

namespace tolvane::desktop {

namespace {
std::vector<GtkDialog*> showing;
}

void dismissAlerts() {
    // Iterates over a copy, so changes to showing while responses are sent do not disturb the
    // loop.
    for (GtkDialog* dialog : std::vector<GtkDialog*>(showing))
        gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
}

int showAlert(const AlertText& alert, GtkWindow* parent) {
    log::line(alertLogLine(alert));
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GTK_DIALOG_MODAL, alert.warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
        GTK_BUTTONS_NONE, "%s", alert.message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.info.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), alert.message.c_str());
    // Each button's response id is its index, so the response maps straight back to alert.buttons.
    for (std::size_t i = 0; i < alert.buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<int>(i));
    const int buttons = static_cast<int>(alert.buttons.size());
    if (buttons > 0) {
        // Any out-of-range value, -1 included, selects the last button: with 3 buttons and
        // defaultButton 5, Return gives 2.
        const bool chosen = alert.defaultButton >= 0 && alert.defaultButton < buttons;
        gtk_dialog_set_default_response(GTK_DIALOG(dialog),
                                        chosen ? alert.defaultButton : buttons - 1);
    }
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    showing.push_back(GTK_DIALOG(dialog));
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    // Erases only this dialog's entry, so nested alerts each remove their own.
    showing.erase(std::find(showing.begin(), showing.end(), GTK_DIALOG(dialog)));
    gtk_widget_destroy(dialog);
    // GTK's negative responses, including the delete event that dismissAlerts sends, all become
    // -1.
    return response >= 0 ? response : -1;
}

}  // namespace tolvane::desktop
