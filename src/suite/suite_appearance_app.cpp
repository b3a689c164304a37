/*
 * Links the shared appearance choice to a GTK program through one process-wide host and one
 * applier. The host records the mode it is given and turns it into GTK's prefer-dark-theme
 * setting. Before its first change it saves the session's own setting, and it asks the desktop
 * settings portal when the choice is to follow the system. Any application window gaining focus
 * counts as the program becoming active, which re-runs the applier's observer. apply, install and
 * applied are thin entry points over these two function-local singletons.
 */
#include "suite/suite_appearance_app.hpp"

#include <gtk/gtk.h>

#include <cstdlib>

#include "core/log.hpp"
#include "suite/suite_appearance.hpp"

namespace tolvane {

namespace {

// The program object as GTK has it: the dark-theme preference of the default settings.
class GtkAppearanceHost final : public AppearanceHost {
  public:
    // Reports the mode last requested, not what GTK shows, so repeated "system" choices compare
    // equal and do not ask the desktop again.
    std::optional<AppearanceMode> appearance() const override { return applied_; }

    void setAppearance(std::optional<AppearanceMode> mode) override {
        // Recorded before the settings check, so appearance() reflects the request even when there
        // is no GtkSettings.
        applied_ = mode;
        GtkSettings* settings = gtk_settings_get_default();
        if (!settings) return;
        // The session's own preference is read only once, before this host first writes it, so
        // "system" can fall back to it when the portal gives no answer.
        if (!original_) {
            gboolean dark = FALSE;
            g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
            original_ = dark != FALSE;
        }
        bool dark = *original_;
        // An explicit mode wins, then the portal's scheme, then the saved session value.
        if (mode) {
            dark = *mode == AppearanceMode::dark;
        } else if (const auto desktop = desktopColorScheme()) {
            dark = *desktop == AppearanceMode::dark;
        }
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
        // Logs for example "Appearance: dark" for a chosen mode, or "Appearance: system (light)"
        // when following the system.
        log::line(std::string("Appearance: ") +
                  (mode ? (dark ? "dark" : "light") : (dark ? "system (dark)" : "system (light)")));
    }

    void observeBecomingActive(std::function<void()> observer) override {
        // Only a GtkApplication can list and announce its windows; without one nothing is watched
        // and the observer is not stored.
        auto* app = GTK_IS_APPLICATION(g_application_get_default())
                        ? GTK_APPLICATION(g_application_get_default())
                        : nullptr;
        if (!app) return;
        observer_ = std::move(observer);
        // Windows already open are watched now, and later ones through window-added.
        for (GList* w = gtk_application_get_windows(app); w; w = w->next)
            watch(GTK_WINDOW(w->data));
        // The host is a function-local static, so `this` stays valid as signal data for the life
        // of the process.
        g_signal_connect(app, "window-added",
                         G_CALLBACK(+[](GtkApplication*, GtkWindow* window, gpointer self) {
                             static_cast<GtkAppearanceHost*>(self)->watch(window);
                         }),
                         this);
    }

  private:
    // GTK 3 has no program-wide "became active": a window of ours becoming active stands for it.
    void watch(GtkWindow* window) {
        g_signal_connect(window, "notify::is-active",
                         G_CALLBACK(+[](GtkWindow* w, GParamSpec*, gpointer self) {
                             // notify::is-active also fires when focus is lost; only gaining it
                             // runs the observer.
                             if (gtk_window_is_active(w))
                                 static_cast<GtkAppearanceHost*>(self)->observer_();
                         }),
                         this);
    }

    std::optional<AppearanceMode> applied_;
    std::optional<bool> original_;
    std::function<void()> observer_;
};

GtkAppearanceHost& host() {
    static GtkAppearanceHost instance;
    return instance;
}

AppearanceApplier& applier() {
    static AppearanceApplier instance;
    return instance;
}

}  // namespace

std::optional<AppearanceMode> desktopColorScheme() {
    // Without a session bus GIO would try to start one; there is nothing to ask then.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return std::nullopt;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return std::nullopt;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", "Read",
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    // The portal wraps the value once more.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    std::optional<AppearanceMode> scheme;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        const auto v = g_variant_get_uint32(value);
        // 1 maps to dark and 2 to light; any other number, or a value that is not a uint32, gives
        // nothing.
        if (v == 1) scheme = AppearanceMode::dark;
        if (v == 2) scheme = AppearanceMode::light;
    }
    if (value) g_variant_unref(value);
    return scheme;
}

void SuiteAppearanceApp::apply() {
    // Applies once and registers nothing; whether anything changed is discarded.
    AppearanceApplier::apply(host(), SuiteAppearance::current());
}

void SuiteAppearanceApp::install() {
    // The lambda rereads the file on every activation, so edits made while the program was
    // inactive take effect when it is next activated.
    applier().install(host(), [] { return SuiteAppearance::current(); });
}

std::optional<AppearanceMode> SuiteAppearanceApp::applied() {
    return host().appearance();
}

}  // namespace tolvane
