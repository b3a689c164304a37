#pragma once
// Support folders (XDG) and whole-file reads and writes.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::files {

namespace fs = std::filesystem;

fs::path homeFolder();
// $XDG_DATA_HOME, else ~/.local/share; read at every call.
fs::path dataHome();
// $XDG_CACHE_HOME, else ~/.cache.
fs::path cacheHome();
// The main program's folder: <data home>/Dunmarrow/Fraymark.
fs::path supportFolder();
// The suite's folder: <data home>/Tolvane.
fs::path suiteFolder();

// Creates the folder and its missing parents with mode 0700, each made durable in its parent
// (fsync); true when it exists after and every folder it made was synced.
bool ensureFolder(const fs::path& folder);

// What a whole-file write forces to disk besides the temporary file's data, which is always
// synced before the rename (a file renamed over another before its data reached the disk can
// be empty after a power cut): by default the folder after the rename, so that the new name
// lasts too; a write that a power cut may take back leaves the folder as it is.
enum class ForceToDisk { fileAndFolder, fileOnly };

// Replaces the file whole: a 0600 temporary file in the same folder, write, fsync, rename,
// fsync the folder. True once the new file is in place: from the rename on, the caller holds
// and answers what the file now holds, and a folder that cannot be synced after it is only
// logged. A failure before the rename removes the temporary file, leaves the old file
// untouched and gives false.
bool atomicWrite(const fs::path& file, std::string_view bytes,
                 ForceToDisk force = ForceToDisk::fileAndFolder);

// Removes what interrupted writes of `file` left in its folder: the hidden temporary files that
// atomicWrite names after it. Components call it when they load and when they reset.
void removeStaleTemporaries(const fs::path& file);

enum class ReadError { missing, notRegular, tooLarge, failed };

struct ReadResult {
    std::optional<std::string> bytes;
    ReadError error = ReadError::failed;
};

// Reads a regular file of at most `limit` bytes without blocking on devices or pipes.
ReadResult readRegularFile(const fs::path& file, std::size_t limit);

// This executable's path (empty when the system does not say).
fs::path executablePath();
// The folder that holds this executable.
fs::path executableFolder();

// Replaces this process with `program` (same process id, the same arguments after the
// program's name); returns only on failure, with errno.
int replaceProcess(const fs::path& program, char** argv);

}  // namespace tolvane::files
