/*
 * Takes a per-user whole-file write lock with fcntl on a file in a cache folder, creating each
 * missing folder on its path with mode 0700. acquire starts a detached thread that runs lock,
 * which blocks until the lock is free, then posts the held gate or a StartupGateError to the main
 * queue for the completion. All system calls go through a LockSystem, which real() binds to the
 * POSIX calls. A gate owns its descriptor; release hands it off under stateLock_, and the
 * destructor calls release.
 */
#include "shells/local_service_startup_gate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/files.hpp"

namespace tolvane::shells {

namespace {

// Start 0 from SEEK_SET with length 0 means the whole file, however far it grows.
struct flock wholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = 0;
    return lock;
}

// Walks the path one piece at a time, so for a/b/c it checks a, then a/b, then a/b/c. A directory
// already there is skipped. EEXIST from mkdir is accepted, but the stat after it must then find a
// directory, or ENOTDIR is returned.
std::error_code makeFoldersReal(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& piece : folder) {
        partial /= piece;
        struct stat st {};
        if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return {errno, std::generic_category()};
        if (::stat(partial.c_str(), &st) != 0) return {errno, std::generic_category()};
        if (!S_ISDIR(st.st_mode)) return {ENOTDIR, std::generic_category()};
    }
    return {};
}

}  // namespace

LockSystem LockSystem::real() {
    return {makeFoldersReal,
            [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
            [](int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); },
            [](int fd) { return ::close(fd); }};
}

std::filesystem::path LocalServiceStartupGate::defaultFolder() {
    return files::cacheHome() / "Tolvane";
}

LocalServiceStartupGate::LocalServiceStartupGate(int descriptor, LockSystem system)
    : descriptor_(descriptor), system_(std::move(system)) {}

LocalServiceStartupGate::~LocalServiceStartupGate() {
    release();
}

void LocalServiceStartupGate::release() {
    std::optional<int> taken;
    {
        std::lock_guard lock(stateLock_);
        // Swapping leaves descriptor_ empty, so a second or concurrent release finds nothing and
        // returns, and the descriptor is unlocked and closed once.
        taken.swap(descriptor_);
    }
    if (!taken) return;
    // A failed unlock changes nothing: closing the descriptor drops the lock anyway.
    struct flock unlock = wholeFile(F_UNLCK);
    system_.fcntl(*taken, F_SETLK, &unlock);
    system_.close(*taken);
}

LocalServiceStartupGate::Result LocalServiceStartupGate::lock(const std::filesystem::path& folder,
                                                              const LockSystem& system) {
    if (const auto ec = system.makeFolders(folder)) {
        return StartupGateError{
            ec.category().name(), ec.value(),
            "The folder “" + folder.string() + "” could not be created: " + ec.message()};
    }
    const auto file = folder / fileName;
    const int fd = system.open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return StartupGateError{errorDomain, errno, openFailed};
    struct flock lock = wholeFile(F_WRLCK);
    while (system.fcntl(fd, F_SETLKW, &lock) != 0) {
        // A signal handled by this thread interrupts the wait; it goes on waiting.
        if (errno == EINTR) continue;
        // errno is saved before close, which may change it.
        const int failure = errno;
        system.close(fd);
        return StartupGateError{errorDomain, failure, lockFailed};
    }
    // The gate keeps a copy of the LockSystem, so release unlocks and closes through the same
    // calls that took the lock.
    return std::shared_ptr<LocalServiceStartupGate>(new LocalServiceStartupGate(fd, system));
}

void LocalServiceStartupGate::acquire(Completion completion, std::shared_ptr<MainQueue> mainQueue,
                                      std::filesystem::path folder, LockSystem system) {
    // The worker may wait as long as another shell holds the lock, or until this process
    // ends: it owns everything it touches.
    std::thread([completion = std::move(completion), mainQueue = std::move(mainQueue),
                 folder = std::move(folder), system = std::move(system)]() mutable {
        auto result = lock(folder, system);
        mainQueue->post([completion = std::move(completion), result = std::move(result)]() mutable {
            completion(std::move(result));
        });
    }).detach();
}

}  // namespace tolvane::shells
