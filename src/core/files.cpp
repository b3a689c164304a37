/*
 * Resolves the home and XDG folders, creates folders durably, and replaces files whole through a
 * uniquely named temporary file that is fsynced and renamed over the target.
 * removeStaleTemporaries recognises exactly the temporary names atomicWrite makes and deletes
 * leftovers. readRegularFile reads a size-bounded regular file without blocking on pipes or
 * devices, and replaceProcess swaps in another program with execv. The Fd holder closes
 * descriptors on every early return.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvane::files {

fs::path homeFolder() {
    // A set, non-empty HOME wins; then the password database entry, and "/" as the last resort.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

namespace {

fs::path xdgFolder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    // The XDG Base Directory Specification ignores relative values.
    if (value && *value == '/') return value;
    return homeFolder() / fallback;
}

// Closes a non-negative descriptor when destroyed; code that closes by hand sets fd to -1 so it is
// not closed twice.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take only part of the bytes; the rest goes on the next turn, and EINTR
        // retries.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

fs::path dataHome() {
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}
fs::path cacheHome() {
    return xdgFolder("XDG_CACHE_HOME", ".cache");
}
fs::path supportFolder() {
    return dataHome() / "Dunmarrow" / "Fraymark";
}
fs::path suiteFolder() {
    return dataHome() / "Tolvane";
}

namespace {

fs::path folderOf(const fs::path& file) {
    // A bare file name has an empty parent path; "." makes open and directory_iterator use the
    // working folder.
    return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

// Makes the folder's entries (a rename or a new folder in it) last through a power cut.
bool syncFolder(const fs::path& folder) {
    Fd dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return dir.fd >= 0 && ::fsync(dir.fd) == 0;
}

}  // namespace

bool ensureFolder(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return true;
    // Walks the path piece by piece: /a/b/c makes /a, /a/b and /a/b/c as needed, syncing each new
    // folder's parent.
    fs::path partial;
    for (const auto& piece : folder) {
        partial /= piece;
        if (fs::is_directory(partial, ec)) continue;
        if (::mkdir(partial.c_str(), 0700) != 0) {
            // EEXIST also covers a folder made by someone else between the check and mkdir, or a
            // non-folder of that name; the final is_directory check tells these apart.
            if (errno == EEXIST) continue;
            return false;
        }
        // A folder that a power cut could take back would take the files written into it.
        if (!syncFolder(folderOf(partial))) return false;
    }
    return fs::is_directory(folder, ec);
}

namespace {

// ".<name>.<UUID>.tmp", the only names atomicWrite gives its temporary files.
bool temporaryOf(std::string_view entry, std::string_view name) {
    constexpr std::size_t uuidLength = 36;
    constexpr std::string_view tail = ".tmp";
    // For a file named "x.json" the entry must be exactly 1+6+1+36+4 = 48 characters.
    if (entry.size() != 1 + name.size() + 1 + uuidLength + tail.size()) return false;
    if (entry[0] != '.' || entry.substr(1, name.size()) != name) return false;
    if (entry[1 + name.size()] != '.' || !text::endsWith(entry, tail)) return false;
    const std::string_view id = entry.substr(2 + name.size(), uuidLength);
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

}  // namespace

void removeStaleTemporaries(const fs::path& file) {
    const std::string name = file.filename().string();
    std::error_code ec;
    for (fs::directory_iterator it(folderOf(file), ec), end; !ec && it != end; it.increment(ec)) {
        const auto& entry = it->path();
        if (!temporaryOf(entry.filename().string(), name)) continue;
        std::error_code ignored;
        // symlink_status does not follow links, so a matching symlink is left alone and only
        // regular files are removed.
        if (fs::is_regular_file(fs::symlink_status(entry, ignored))) fs::remove(entry, ignored);
    }
}

bool atomicWrite(const fs::path& file, std::string_view bytes, ForceToDisk force) {
    const fs::path folder = folderOf(file);
    auto suffix = crypto::uuid();
    if (!suffix) return false;
    // Appended piece by piece: chained operator+ here trips a false -Wstringop-overflow of g++ 12.
    std::string name = ".";
    name.append(file.filename().string()).append(".").append(*suffix).append(".tmp");
    const fs::path temporary = folder / name;
    Fd out;
    // O_EXCL fails rather than open an existing file, so a name clash ends in false instead of
    // writing into another file.
    out.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out.fd < 0) return false;
    bool ok = writeAll(out.fd, bytes) && ::fsync(out.fd) == 0;
    // The result of close counts too, since write errors can surface only there; fd is reset so Fd
    // does not close it again.
    ok = (::close(out.fd) == 0) && ok;
    out.fd = -1;
    if (ok) ok = ::rename(temporary.c_str(), file.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The new file is what every reader, a restart included, now finds: a write reported as
    // failed here would have the caller hold and answer what the file no longer holds.
    if (force == ForceToDisk::fileAndFolder && !syncFolder(folder)) {
        log::line("[Tolvane] Could not sync the folder of " + file.string() +
                  " after replacing it; the new file is in place but a power cut may take it "
                  "back.");
    }
    return true;
}

ReadResult readRegularFile(const fs::path& file, std::size_t limit) {
    ReadResult result;
    Fd in;
    // O_NONBLOCK keeps a named pipe from blocking the open; it is checked away below.
    in.fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (in.fd < 0) {
        result.error =
            (errno == ENOENT || errno == ENOTDIR) ? ReadError::missing : ReadError::failed;
        return result;
    }
    struct stat st {};
    // A failed fstat leaves error at its default, failed.
    if (::fstat(in.fd, &st) != 0) return result;
    if (!S_ISREG(st.st_mode)) {
        result.error = ReadError::notRegular;
        return result;
    }
    // Checked before allocating, so a file already too large costs no buffer.
    if (static_cast<std::size_t>(st.st_size) > limit) {
        result.error = ReadError::tooLarge;
        return result;
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (true) {
        if (done == bytes.size()) {
            // The file may have grown since fstat; read on up to the limit.
            if (bytes.size() >= limit + 1) break;
            bytes.resize(std::min(limit + 1, bytes.size() + 4096));
        }
        ssize_t n = ::read(in.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return result;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > limit) {
        result.error = ReadError::tooLarge;
        return result;
    }
    bytes.resize(done);
    result.bytes = std::move(bytes);
    return result;
}

fs::path executablePath() {
    std::error_code ec;
    // An error gives an empty path, which executableFolder replaces with the working folder.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

fs::path executableFolder() {
    const fs::path exe = executablePath();
    std::error_code ec;
    return exe.empty() ? fs::current_path(ec) : exe.parent_path();
}

int replaceProcess(const fs::path& program, char** argv) {
    std::string path = program.string();
    argv[0] = path.data();
    ::execv(path.c_str(), argv);
    // execv returns only on failure, with errno set.
    return errno;
}

}  // namespace tolvane::files
