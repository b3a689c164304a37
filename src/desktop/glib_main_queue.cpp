#include "desktop/glib_main_queue.hpp"

#include <glib.h>

namespace tolvane::desktop {

void GlibMainQueue::post(std::function<void()> work) {
    auto* held = new std::function<void()>(std::move(work));
    // Always queued: invoking directly would run the work on the caller's thread whenever the
    // main loop is not running at that moment.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tolvane::desktop
