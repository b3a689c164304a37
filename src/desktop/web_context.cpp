/*
 * Creates a web context after making sure both folders exist, and hands them to a new website data
 * manager.
 */
#include "desktop/web_context.hpp"

#include "core/files.hpp"

namespace tolvane::desktop {

WebKitWebContext* persistentWebContext(const std::filesystem::path& dataFolder,
                                       const std::filesystem::path& cacheFolder) {
    files::ensureFolder(dataFolder);
    files::ensureFolder(cacheFolder);
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", dataFolder.c_str(),
                                        "base-cache-directory", cacheFolder.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    // The context keeps its own reference to the manager, so the local one is released.
    g_object_unref(data);
    return context;
}

}  // namespace tolvane::desktop
