/*
 * Serves the web interface's files. A table built once maps each URL path to a file in the web
 * folder and its MIME type. read looks up the path, reads the file with a size bound and, for the
 * page alone, applies the suite's appearance to the HTML when it is valid UTF-8. The table is
 * shared by every later call, while each read goes to disk again.
 */
#include "server/static_files.hpp"

#include "core/files.hpp"
#include "core/text.hpp"
#include "suite/suite_appearance.hpp"

namespace tolvane {

namespace {
// Static files are small; a bound keeps a stray huge file from exhausting memory.
constexpr std::size_t fileLimit = 64 * 1024 * 1024;
}  // namespace

// The function-local static is initialised once, on the first call, and C++ makes that
// initialisation thread-safe; later calls return the same map.
const StaticFiles::Table& StaticFiles::table() {
    static const Table assets = [] {
        Table a;
        // "/" and "/index.html" name the same file, so the root URL and the explicit page name get
        // the same answer.
        a["/"] = {"index.html", "text/html"};
        a["/index.html"] = {"index.html", "text/html"};
        a["/header-mark.png"] = {"header-mark.png", "image/png"};
        a["/player-window-icon.png"] = {"player-window-icon.png", "image/png"};
        a["/style.css"] = {"style.css", "text/css"};
        for (const char* script : {"portable.js",
                                   "adventure-handoff.js",
                                   "app.js",
                                   "dice-shapes.js",
                                   "logic.js",
                                   "health.js",
                                   "tactics.js",
                                   "ai-access.js",
                                   "narration.js",
                                   "voice-entry.js",
                                   "voice-capture.js",
                                   "voice-worklet.js",
                                   "quick-actions.js",
                                   "combat.js",
                                   "combat-log.js",
                                   "fight-recap.js",
                                   "dice-replay.js",
                                   "suite-appearance.js",
                                   "dice3d.js",
                                   "phone-view.js",
                                   "party-roster.js",
                                   "phone-devices.js",
                                   "dravell-pairing.js",
                                   "qr-code.js"}) {
            // Each script is served under its own name behind a slash: "app.js" becomes the key
            // "/app.js".
            a[std::string("/") + script] = {script, "text/javascript"};
        }
        return a;
    }();
    return assets;
}

std::optional<StaticFiles::File> StaticFiles::read(const std::filesystem::path& root,
                                                   const std::string& path) {
    // Only exact keys match, so "/app.js?x=1" or "/APP.JS" finds nothing and gives no file.
    const auto entry = table().find(path);
    if (entry == table().end()) return std::nullopt;
    const auto& [name, type] = entry->second;
    // The name joined to the folder comes from the table, not from the request.
    auto read = files::readRegularFile(root / name, fileLimit);
    // When the read gives no bytes, the caller gets nothing, just as for an unknown path.
    if (!read.bytes) return std::nullopt;
    File file{type, std::move(*read.bytes)};
    // Only the page is rewritten, and only when its bytes are valid UTF-8; any other page bytes
    // are served as read.
    if (name == "index.html" && text::isValidUtf8(file.bytes)) {
        file.bytes = SuiteAppearance::applyToHTML(file.bytes);
    }
    return file;
}

}  // namespace tolvane
