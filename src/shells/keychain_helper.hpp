#pragma once
// The keychain-read mode of Tolvane Lyrrow's executable: run as "tolvane-lyrrow
// --keychain-read" by its own voice server, it writes the stored API key to standard output
// and exits, before anything of the desktop is touched.
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/api_keychain.hpp"

namespace tolvane::shells {

inline constexpr std::string_view keychainReadMode = "--keychain-read";
inline constexpr std::string_view keychainFailedLine = "Keychain operation failed.\n";

// True when the first argument after the program is exactly "--keychain-read".
bool keychainModeRequested(int argc, const char* const* argv);

using KeychainRead = std::function<std::variant<std::string, KeychainFailure>()>;

// The mode's outcome: the key whole on `out` and 0; no item, nothing and 0; a failure, the
// fixed line on `err` and 1; any other mode, or a key not written whole, 1.
int keychainHelperStatus(std::string_view mode, const KeychainRead& read, int out, int err);

// Runs the mode on the user's keychain and ends the process with its status.
[[noreturn]] void runKeychainHelper(std::string_view mode);

// The voice server runs this mode with a bare environment that names no session bus. The
// user's bus of a systemd session, /run/user/<uid>/bus, is used then, when it is a socket
// that the user owns.
using PathStatus = std::function<std::optional<struct stat>(const std::string& path)>;
std::optional<std::string> sessionBusFallback(const char* current, uid_t uid,
                                              const PathStatus& lstatPath);

// Writes all of `bytes`, through interruptions and short writes; false when it could not.
bool writeWhole(int fd, std::string_view bytes);

}  // namespace tolvane::shells
