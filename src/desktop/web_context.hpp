#pragma once
// One persistent web context per program: every web view of the program shares its web
// process and its website data (cookies, local storage) under the XDG folders.
#include <webkit2/webkit2.h>

#include <filesystem>

namespace tolvane::desktop {

// A new context whose data lives in `dataFolder` and cache in `cacheFolder`; the caller owns
// the reference.
WebKitWebContext* persistentWebContext(const std::filesystem::path& dataFolder,
                                       const std::filesystem::path& cacheFolder);

}  // namespace tolvane::desktop
