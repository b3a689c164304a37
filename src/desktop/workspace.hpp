#pragma once
// Opening URLs and other programs through GIO, and the system beep.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::desktop {

// The path of the desktop entry "<appID>.desktop" when the system knows that program.
std::optional<std::string> desktopEntryPath(const std::string& appID);

// Starts the program of "<appID>.desktop" with the URIs; false when it is unknown or the
// launch failed.
bool launchDesktopEntry(const std::string& appID, const std::vector<std::string>& uris);

// Starts a program by path, without arguments: an executable file or a desktop entry.
bool launchProgram(const std::filesystem::path& path);

// Opens the URI with the desktop's default handler.
bool openURI(const std::string& uri);

void beep();

}  // namespace tolvane::desktop
