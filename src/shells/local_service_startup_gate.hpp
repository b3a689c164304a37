#pragma once
// The per-user start-up lock of the creature and treasure shells: a whole-file write lock on
// "local-service-startup.lock" in the suite's cache folder. Acquiring waits off the main
// thread, with no time-out, and delivers the held gate (or the error) once on the main queue.
// The lock belongs to the process, so the system drops it however the process ends.
#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "core/queues.hpp"

namespace tolvane::shells {

struct StartupGateError {
    std::string domain;
    int code = 0;
    std::string localizedDescription;
    bool operator==(const StartupGateError&) const = default;
};

// The system calls the gate makes; tests replace them. Each reports failures through errno,
// as the calls themselves do.
struct LockSystem {
    std::function<std::error_code(const std::filesystem::path&)> makeFolders;
    std::function<int(const char* path, int flags, mode_t mode)> open;
    std::function<int(int fd, int command, struct flock* lock)> fcntl;
    std::function<int(int fd)> close;

    static LockSystem real();
};

class LocalServiceStartupGate {
  public:
    using Result = std::variant<std::shared_ptr<LocalServiceStartupGate>, StartupGateError>;
    using Completion = std::function<void(Result)>;

    static constexpr const char* errorDomain = "LocalServiceStartupGate";
    static constexpr const char* openFailed = "The local startup lock could not be opened.";
    static constexpr const char* lockFailed = "The local startup lock could not be acquired.";
    static constexpr const char* fileName = "local-service-startup.lock";

    // <cache home>/Tolvane
    static std::filesystem::path defaultFolder();

    // Returns at once; `completion` runs exactly once, on `mainQueue`.
    static void acquire(Completion completion, std::shared_ptr<MainQueue> mainQueue,
                        std::filesystem::path folder = defaultFolder(),
                        LockSystem system = LockSystem::real());

    // Gives up the lock if this gate still holds it; any number of times, from any thread.
    void release();
    ~LocalServiceStartupGate();

    LocalServiceStartupGate(const LocalServiceStartupGate&) = delete;
    LocalServiceStartupGate& operator=(const LocalServiceStartupGate&) = delete;

  private:
    LocalServiceStartupGate(int descriptor, LockSystem system);
    static Result lock(const std::filesystem::path& folder, const LockSystem& system);

    std::mutex stateLock_;
    std::optional<int> descriptor_;  // guarded by stateLock_
    LockSystem system_;
};

}  // namespace tolvane::shells
