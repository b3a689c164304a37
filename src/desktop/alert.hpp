#pragma once
// Modal alerts. What an alert says is decided apart from GTK (AlertText); every alert is also
// written as one log line before it shows, which is how a terminal and the tests see it.
#include <gtk/gtk.h>

#include "desktop/alert_text.hpp"

namespace tolvane::desktop {

// Logs the alert, shows it modally and returns the index of the button chosen (-1 when the
// dialog was closed without one).
int showAlert(const AlertText& alert, GtkWindow* parent = nullptr);

// Closes the alerts that are showing, as if dismissed, so that a program told to end (a
// signal at logout) is not held by a dialog nobody answers.
void dismissAlerts();

}  // namespace tolvane::desktop
