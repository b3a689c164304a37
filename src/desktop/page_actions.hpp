#pragma once
// The actions behind the Edit and Window menus: editing commands sent to the page of the
// active window, and minimizing that window.
#include <webkit2/webkit2.h>

#include <functional>

namespace tolvane::desktop {

// Adds "undo", "cut", "copy", "paste", "select-all" and "minimize" to the application. The
// editing keys stay with the focused page, which handles them itself; only Minimize's key
// is bound.
void addPageActions(GtkApplication* app, std::function<WebKitWebView*()> focusedView);

}  // namespace tolvane::desktop
