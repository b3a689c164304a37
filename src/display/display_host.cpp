// The display host's state, its files and the two entries through which the loopback server
// hands it requests.
#include "display/display_host.hpp"

#include <chrono>
#include <cmath>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"

namespace tolvane {

// The number is a body limit in bytes. The info GET takes no body (0), and the claim route allows
// the most at 4096.
const std::map<std::string, std::size_t>& FraymarkDisplayHost::deviceRoutes() {
    // These tables are never destroyed: the display thread reads them until the process is gone.
    static const auto& routes = *new std::map<std::string, std::size_t>{
        {"GET /pair/v1/info", 0},        {"POST /pair/v1/claim", 4096},
        {"POST /pair/v1/session", 1024}, {"POST /pair/v1/release", 1024},
        {"POST /view/v1/state", 1024},
    };
    return routes;
}

// Only the info route is listed; every other key in deviceRoutes expects the protocol-version
// header.
const std::set<std::string>& FraymarkDisplayHost::unversioned() {
    static const auto& keys = *new std::set<std::string>{"GET /pair/v1/info"};
    return keys;
}

// These are exact paths, unlike handlesLoopback's prefix test: /api/devices/other belongs to the
// loopback slot but is not one of them.
const std::set<std::string>& FraymarkDisplayHost::gmRoutes() {
    static const auto& paths = *new std::set<std::string>{
        "/api/devices",         "/api/devices/listening",
        "/api/devices/invite",  "/api/devices/invite/close",
        "/api/devices/approve", "/api/devices/revoke",
    };
    return paths;
}

// Reads the clock as fractional seconds and rounds to the nearest millisecond, so 1.23456 s gives
// 1235.
std::int64_t FraymarkDisplayHost::nowMs() {
    using namespace std::chrono;
    double seconds = duration<double>(system_clock::now().time_since_epoch()).count();
    return static_cast<std::int64_t>(std::round(seconds * 1000.0));
}

// decodeAt advances pos by one scalar, which is re-encoded and appended only while the total stays
// within 63 bytes, so no scalar is split. For example, 62 ASCII bytes followed by a 3-byte
// character give just the 62.
std::string FraymarkDisplayHost::trimmedHostName(std::string_view name) {
    std::string result;
    std::size_t pos = 0;
    while (pos < name.size()) {
        std::string scalar;
        text::appendUtf8(scalar, text::decodeAt(name, pos));
        if (result.size() + scalar.size() > 63) break;
        result += scalar;
    }
    return result;
}

Json FraymarkDisplayHost::errorBody(std::string_view code, std::string_view error) {
    return Json{{"code", code}, {"error", error}};
}

// The constructor is private, which make_shared cannot reach, so the object is built with new.
std::shared_ptr<FraymarkDisplayHost> FraymarkDisplayHost::create(Options options) {
    return std::shared_ptr<FraymarkDisplayHost>(new FraymarkDisplayHost(std::move(options)));
}

// Members are initialized in declaration order, and now_ is declared before view_ and registry_,
// so both receive a clock that is already set.
FraymarkDisplayHost::FraymarkDisplayHost(Options options)
    : folder_(std::move(options.folder)),
      now_(std::move(options.now)),
      random_(std::move(options.random)),
      hostName_(std::move(options.hostName)),
      addresses_(std::move(options.addresses)),
      localIPv6_(std::move(options.localIPv6)),
      listener_(std::move(options.listener)),
      sleepHold_(std::move(options.sleepHold)),
      view_(now_),
      registry_(folder_, now_) {
    files::ensureFolder(folder_);  // a failure shows up as failed writes
    // Only leftover temporaries of the settings file are cleared here.
    files::removeStaleTemporaries(folder_ / std::string(settingsFileName));
    registry_.load();
}

// Counts every stored device under the lock; this is the number resetLocalData reports on success.
int FraymarkDisplayHost::localResetCount() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(registry_.devices.size());
}

// Clears the in-memory state and deletes both files under the lock, then runs the stop hooks after
// releasing it, as the header's lock rule requires.
std::optional<int> FraymarkDisplayHost::resetLocalData() {
    bool was = false;
    bool failed = false;
    int count = 0;
    {
        std::lock_guard lock(mutex_);
        count = static_cast<int>(registry_.devices.size());
        // The listener's stop hook runs later only when it was listening; a start still in flight
        // is cancelled instead.
        was = listening_;
        listening_ = false;
        cancelStartLocked();
        invite_.reset();
        claimWindows_.clear();
        view_.clear();
        for (std::string_view name : {deviceFileName, settingsFileName}) {
            const auto path = folder_ / std::string(name);
            files::removeStaleTemporaries(path);
            std::error_code ec;
            // A missing file counts as success; symlink_status inspects a link itself, so a
            // dangling link is still removed.
            if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) continue;
            // A non-recursive removal: a folder in the file's place is a failed removal.
            if (!std::filesystem::remove(path, ec) || ec) failed = true;
        }
        // If either removal failed, the registry keeps its devices and the caller gets nothing
        // instead of the count.
        if (!failed) {
            registry_.devices.clear();
            registry_.revoked.clear();
            registry_.storageBroken = false;
        }
    }
    if (was && listener_.stop) listener_.stop();
    // The sleep hold is stopped whether or not the listener was running.
    if (sleepHold_.stop) sleepHold_.stop();
    if (failed) return std::nullopt;
    return count;
}

FraymarkDisplayHost::Snapshot FraymarkDisplayHost::snapshot() {
    std::lock_guard lock(mutex_);
    Snapshot s;
    s.devices = registry_.devices;
    s.revoked = registry_.revoked;
    s.storageBroken = registry_.storageBroken;
    s.listening = listening_;
    // A start that was already cancelled is reported as not starting.
    s.starting = starting_ && !startCancelled_;
    s.inviteOpen = invite_.has_value();
    s.inviteWrong = invite_ ? invite_->wrong : 0;
    s.claimWindows = claimWindows_.size();
    s.lastSeenFlush = registry_.lastSeenFlush;
    return s;
}

// Matches /api/devices itself and anything under the four prefixes; because each prefix ends in a
// slash, a path like /api/devicesX is not taken.
bool FraymarkDisplayHost::handlesLoopback(std::string_view path) const {
    return path == "/api/devices" || text::startsWith(path, "/api/devices/") ||
           text::startsWith(path, "/api/view/") || text::startsWith(path, "/pair/v1/") ||
           text::startsWith(path, "/view/v1/");
}

void FraymarkDisplayHost::respondLoopback(const Request& request, Reply reply) {
    handleLoopback(request.method, request.path, request.headers, request.body, request.local,
                   std::move(reply));
}

// The host sets no limit for paths outside its loopback slot; for its own paths the decision is
// gmBodyLimit's.
std::optional<BodyLimit> FraymarkDisplayHost::bodyLimit(const Request& head) const {
    if (!handlesLoopback(head.path)) return std::nullopt;
    return gmBodyLimit(head.method, head.path, head.headers, head.local);
}

}  // namespace tolvane
