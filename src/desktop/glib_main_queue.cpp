#include "desktop/glib_main_queue.hpp"

#include <glib.h>

#include "core/log.hpp"

namespace tolvane::desktop {

void GlibMainQueue::post(std::function<void()> work) {
    auto* held = new std::function<void()>(std::move(work));
    // Always queued: invoking directly would run the work on the caller's thread whenever the
    // main loop is not running at that moment.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            // No exception crosses GLib: work that throws ends that work only.
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
                log::failed("[Tolvane] work on the main queue");
            }
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tolvane::desktop
