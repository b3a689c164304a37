#include "shells/keychain_helper.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace tolvane::shells {

bool keychainModeRequested(int argc, const char* const* argv) {
    return argc > 1 && argv[1] && std::string_view(argv[1]) == keychainReadMode;
}

bool writeWhole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int keychainHelperStatus(std::string_view mode, const KeychainRead& read, int out, int err) {
    if (mode != keychainReadMode) return 1;
    auto result = read();
    if (std::holds_alternative<KeychainFailure>(result)) {
        writeWhole(err, keychainFailedLine);
        return 1;
    }
    // A caller that stops reading early must not take a cut key for the whole one.
    return writeWhole(out, std::get<std::string>(result)) ? 0 : 1;
}

std::optional<std::string> sessionBusFallback(const char* current, uid_t uid,
                                              const PathStatus& lstatPath) {
    if (current && *current) return std::nullopt;
    const std::string path = "/run/user/" + std::to_string(uid) + "/bus";
    const auto st = lstatPath(path);
    if (!st || !S_ISSOCK(st->st_mode) || st->st_uid != uid) return std::nullopt;
    return "unix:path=" + path;
}

void runKeychainHelper(std::string_view mode) {
    // A reader that goes away makes write fail with EPIPE instead of killing us silently.
    std::signal(SIGPIPE, SIG_IGN);
    const auto bus = sessionBusFallback(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"), ::getuid(),
        [](const std::string& path) -> std::optional<struct stat> {
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
            return st;
        });
    if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
    const int status = keychainHelperStatus(
        mode, [] { return APIKeychain().read(); }, STDOUT_FILENO, STDERR_FILENO);
    // Nothing is buffered: the key went out with write(2).
    std::_Exit(status);
}

}  // namespace tolvane::shells
