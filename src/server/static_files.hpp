#pragma once
// The web interface's files on the loopback listener: a fixed table from URL path to file
// name and type, read afresh for every request from the web folder. The page itself carries
// the suite's appearance on its root tag.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace tolvane {

struct StaticFiles {
    // URL path to (file name in the web folder, MIME type).
    using Table = std::map<std::string, std::pair<std::string, std::string>>;
    static const Table& table();

    struct File {
        std::string type;
        std::string bytes;
    };
    // The file for the path, or nothing when the path is not in the table or the file cannot
    // be read. The path is only ever a key of the table, never joined to the folder.
    static std::optional<File> read(const std::filesystem::path& root, const std::string& path);
};

}  // namespace tolvane
