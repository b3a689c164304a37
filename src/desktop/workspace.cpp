/*
 * Starts other programs and opens URIs through GIO, writing failures to the log. Launches use the
 * default GDK display's launch context when there is a display, otherwise a plain GIO context.
 * Desktop entries are looked up by application id or read from a file. A plain executable is
 * spawned directly, without arguments.
 */
#include "desktop/workspace.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "core/log.hpp"

namespace tolvane::desktop {

namespace {

GAppLaunchContext* launchContext() {
    GdkDisplay* display = gdk_display_get_default();
    if (display) return G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
    return g_app_launch_context_new();
}

bool launch(GAppInfo* info, const std::vector<std::string>& uris, const std::string& what) {
    GList* list = nullptr;
    // Walking the URIs backwards while prepending builds the list in their original order. An
    // empty vector leaves a null list, which is a launch with no URIs.
    for (auto it = uris.rbegin(); it != uris.rend(); ++it)
        list = g_list_prepend(list, g_strdup(it->c_str()));
    GAppLaunchContext* context = launchContext();
    GError* error = nullptr;
    const bool ok = g_app_info_launch_uris(info, list, context, &error);
    if (!ok) {
        log::line("Could not start " + what + ": " + (error ? error->message : "unknown error"));
        g_clear_error(&error);
    }
    g_object_unref(context);
    g_list_free_full(list, g_free);
    return ok;
}

}  // namespace

std::optional<std::string> desktopEntryPath(const std::string& appID) {
    // ".desktop" is appended to the id; a null result means the system knows no such entry.
    GDesktopAppInfo* info = g_desktop_app_info_new((appID + ".desktop").c_str());
    if (!info) return std::nullopt;
    const char* file = g_desktop_app_info_get_filename(info);
    std::optional<std::string> path;
    if (file) path = file;
    g_object_unref(info);
    return path;
}

bool launchDesktopEntry(const std::string& appID, const std::vector<std::string>& uris) {
    GDesktopAppInfo* info = g_desktop_app_info_new((appID + ".desktop").c_str());
    if (!info) return false;
    const bool ok = launch(G_APP_INFO(info), uris, appID);
    g_object_unref(info);
    return ok;
}

bool launchProgram(const std::filesystem::path& path) {
    if (path.extension() == ".desktop") {
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
        if (!info) {
            log::line("Could not read " + path.string());
            return false;
        }
        const bool ok = launch(G_APP_INFO(info), {}, path.string());
        g_object_unref(info);
        return ok;
    }
    std::error_code ec;
    // Any other path must be a regular file the user may execute. The error_code overload keeps a
    // failing status check from throwing.
    if (!std::filesystem::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) {
        log::line("Not a program: " + path.string());
        return false;
    }
    gchar* argv[] = {const_cast<gchar*>(path.c_str()), nullptr};
    GError* error = nullptr;
    // No working directory or environment is passed, so the child inherits the program's; nothing
    // waits for it to finish.
    const bool ok =
        g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
    if (!ok) {
        log::line("Could not start " + path.string() + ": " + error->message);
        g_clear_error(&error);
    }
    return ok;
}

bool openURI(const std::string& uri) {
    GAppLaunchContext* context = launchContext();
    GError* error = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
    if (!ok) {
        log::line("Could not open " + uri + ": " + error->message);
        g_clear_error(&error);
    }
    g_object_unref(context);
    return ok;
}

// Without a default display, nothing sounds.
void beep() {
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_beep(display);
}

}  // namespace tolvane::desktop
