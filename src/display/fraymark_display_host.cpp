/*
 * Serves the display pairing protocol on two sides: device routes, fed each connection's bytes by
 * the display listener, and the game master's loopback routes, reached through the local server.
 * Every access to the registry, the invite, the claim windows, the view state and the listening
 * flags happens under mutex_, while the listener and sleep-hold hooks are called after the lock is
 * released. Sharing is turned on by setListening or startIfSaved, which set starting_ and then
 * call beginStart; its completion decides under the lock whether the start stands or was cancelled
 * in the meantime. Pairing goes from invite to claim (rate-limited per peer and checked against
 * the code's hash) to a bearer token, and authenticate plus markSeen gate every later device
 * request.
 */
#include "display/fraymark_display_host.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "display/fraymark_json.hpp"
#include "net/connection.hpp"
#include "settings_link/fraymark_ai_link.hpp"

namespace tolvane {

namespace {

// Every error body carries a machine code for the app and a text for the person; the device side
// and the game master side use the same codes (host-storage, device-limit) with different wording.
Json deviceError(std::string_view code, std::string_view error) {
    return Json{{"code", code}, {"error", error}};
}

// Device answers.
Json badPairing() {
    return deviceError("bad-request", "The pairing request is not valid.");
}
Json invalidCode() {
    return deviceError("invalid-code",
                       "The code is wrong or has expired. Ask the GM for a new code.");
}
Json deviceLimitReached() {
    return deviceError(
        "device-limit",
        "This computer already has the most devices it allows. Ask the GM to remove one.");
}
Json hostStorageDevice() {
    return deviceError("host-storage", "The computer cannot read its device list.");
}
Json unknownDevice() {
    return deviceError("unknown", "This device is not paired with this computer.");
}
Json revokedDevice() {
    return deviceError("revoked", "This device was removed on the computer.");
}
Json expiredDevice() {
    return deviceError("expired", "This pairing has expired. Pair again.");
}
Json notApproved() {
    return deviceError("not-approved", "Waiting for the GM to allow this device on the computer.");
}

// The game master's answers.
Json notFound() {
    return Json{{"error", "Not found."}};
}
Json refused() {
    return Json{{"error", "Use the Fraymark GM window."}};
}
Json badRequest() {
    return deviceError("bad-request", "The request is not valid.");
}
Json unknownScope() {
    return deviceError("bad-request", "Unknown scope.");
}
Json hostStorage() {
    return deviceError("host-storage", "The device list cannot be read.");
}
Json unknownPaired() {
    return deviceError("unknown-device", "That device is no longer paired.");
}
Json notListening() {
    return deviceError("not-listening", "Turn on sharing first.");
}
Json gmDeviceLimit() {
    return deviceError("device-limit", "Remove a device first.");
}
Json portInUse() {
    // The port shown in this message is the fixed host port constant, not the bound port.
    return deviceError("port-in-use", "Port " + std::to_string(FraymarkDisplayHostBase::port) +
                                          " is in use on this computer.");
}

std::optional<std::string> stringOf(const Json& object, std::string_view key) {
    // A field that is present with another type counts as absent, so a scope of 1 is refused the
    // same way as no scope at all.
    const Json* v = FraymarkJSON::field(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

bool isSixDigits(const Json* value) {
    // Only a JSON string of exactly six ASCII digits passes: the number 123456 and the string
    // "12345" are both refused.
    if (!value || !value->is_string()) return false;
    const auto& s = value->get_ref<const std::string&>();
    return s.size() == 6 && text::allAsciiDigits(s);
}

}  // namespace

std::shared_ptr<FraymarkDisplayHost> FraymarkDisplayHost::create(Options options) {
    return std::shared_ptr<FraymarkDisplayHost>(new FraymarkDisplayHost(std::move(options)));
}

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
    // Private to the user (the phone sessions keep their live code beside these files);
    // failures show up as failed writes.
    files::ensureFolder(folder_);
    // The registry is loaded in the constructor, after the folder has been made, so storageBroken
    // is already set before the first request arrives.
    registry_.load();
}

bool FraymarkDisplayHost::validAppVersion(std::string_view text) {
    int groups = 0;
    std::size_t digits = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (++digits > 4) return false;
        } else if (c == '.') {
            if (digits == 0 || ++groups >= 4) return false;
            digits = 0;
        } else {
            return false;
        }
    }
    return digits > 0;
}

// ---- Lifecycle ----

void FraymarkDisplayHost::startIfSaved() {
    {
        std::lock_guard lock(mutex_);
        auto read = files::readRegularFile(folder_ / std::string(settingsFileName), 64 * 1024);
        if (!read.bytes) return;
        auto object = FraymarkJSON::object(*read.bytes);
        // A missing or unreadable settings file, or any value other than a literal true, leaves
        // sharing off.
        if (!object || !FraymarkJSON::exactTrue(FraymarkJSON::field(*object, "listening"))) return;
        // If sharing is already on or a start is in flight, no second start is begun.
        if (listening_ || starting_) return;
        starting_ = true;
        startCancelled_ = false;
    }
    // No reply is passed because nobody is waiting for this start; the completion logs a failure
    // instead.
    beginStart(nullptr);
}

void FraymarkDisplayHost::beginStart(Reply reply) {
    std::weak_ptr<FraymarkDisplayHost> weak = weak_from_this();
    // stop is copied from listener_ here, so that if the host is destroyed before the listener
    // reports, the completion can still take down a listener that came up.
    auto completion = [weak, stop = listener_.stop, reply = std::move(reply)](bool ok) {
        auto self = weak.lock();
        if (!self) {
            // The host is gone; its listener must not stay up on its own.
            if (ok && stop) stop();
            // A waiting game master is answered 409 even when the port was bound, because there is
            // no longer a host to share.
            if (reply) reply(409, portInUse());
            return;
        }
        bool stopAgain = false;
        std::optional<Result> answer;
        {
            std::lock_guard lock(self->mutex_);
            self->starting_ = false;
            if (self->startCancelled_) {
                // Sharing was turned off, reset or shut down meanwhile: stay off.
                self->startCancelled_ = false;
                // A listener that came up after sharing was turned off is stopped again once the
                // lock is released; a failed start needs nothing more.
                stopAgain = ok;
                if (reply) answer = Result{200, self->listBody()};
            } else {
                self->listening_ = ok;
                if (reply) {
                    // The setting is written only for a start requested through a reply (the game
                    // master's switch); a start from startIfSaved leaves the saved file as it is.
                    if (ok) self->writeSetting(true);
                    answer = ok ? Result{200, self->listBody()} : Result{409, portInUse()};
                }
            }
        }
        if (stopAgain && self->listener_.stop) self->listener_.stop();
        if (!ok && !reply) {
            log::line("[Fraymark display] port " + std::to_string(port) +
                      " is in use; the player display for devices stays off until it is turned "
                      "on again.");
        }
        // The reply is sent after the lock is released, so a reply that calls back into the host
        // cannot deadlock on mutex_.
        if (answer) reply(answer->first, std::move(answer->second));
    };
    if (listener_.start) {
        listener_.start(std::move(completion));
    } else {
        // A missing start hook is treated as a failed start, and it still goes through the
        // completion so that starting_ is cleared.
        completion(false);
    }
}

void FraymarkDisplayHost::cancelStartLocked() {
    // The caller holds mutex_. This only marks a start that is in flight, and its completion then
    // stops the listener instead of keeping it.
    if (starting_) startCancelled_ = true;
}

void FraymarkDisplayHost::shutdown() {
    bool was = false;
    {
        std::lock_guard lock(mutex_);
        was = listening_;
        listening_ = false;
        cancelStartLocked();
    }
    // stop is called only when sharing was up; a start still in flight is stopped by its own
    // completion through the cancel mark.
    if (was && listener_.stop) listener_.stop();
    if (sleepHold_.stop) sleepHold_.stop();
}

int FraymarkDisplayHost::localResetCount() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(registry_.devices.size());
}

// Returns the number of devices that were paired before the reset, or nullopt when a file could
// not be removed. The in-memory lists are cleared only when both removals succeed.
std::optional<int> FraymarkDisplayHost::resetLocalData() {
    bool was = false;
    bool failed = false;
    int count = 0;
    {
        std::lock_guard lock(mutex_);
        count = static_cast<int>(registry_.devices.size());
        was = listening_;
        listening_ = false;
        cancelStartLocked();
        invite_.reset();
        claimWindows_.clear();
        view_.clear();
        for (std::string_view name : {deviceFileName, settingsFileName}) {
            const auto path = folder_ / std::string(name);
            std::error_code ec;
            // A path that does not exist is skipped. symlink_status makes a link count as
            // existing, and remove then deletes the link itself rather than its target.
            if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) continue;
            // A non-recursive removal: a folder in the file's place is a failed removal.
            if (!std::filesystem::remove(path, ec) || ec) failed = true;
        }
        if (!failed) {
            registry_.devices.clear();
            registry_.revoked.clear();
            // storageBroken is cleared because the unreadable file is now gone, so pairing can
            // write a fresh one.
            registry_.storageBroken = false;
        }
    }
    if (was && listener_.stop) listener_.stop();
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
    // A cancelled start is reported as not starting, even though its completion has not yet run.
    s.starting = starting_ && !startCancelled_;
    s.inviteOpen = invite_.has_value();
    s.inviteWrong = invite_ ? invite_->wrong : 0;
    s.claimWindows = claimWindows_.size();
    s.lastSeenFlush = registry_.lastSeenFlush;
    return s;
}

bool FraymarkDisplayHost::handlesLoopback(std::string_view path) const {
    return path == "/api/devices" || text::startsWith(path, "/api/devices/") ||
           text::startsWith(path, "/api/view/") || text::startsWith(path, "/pair/v1/") ||
           text::startsWith(path, "/view/v1/");
}

void FraymarkDisplayHost::respondLoopback(std::shared_ptr<Connection> connection,
                                          const Request& request) {
    handleLoopback(request.method, request.path, request.headers, request.body, request.local,
                   [connection](int status, Json body) {
                       connection->sendAndClose(FraymarkDeviceGuard::response(status, body));
                   });
}

// ---- Device routes ----

std::optional<std::string> FraymarkDisplayHost::handleDevice(const std::optional<std::string>& peer,
                                                             std::string_view data) {
    FraymarkDeviceGuard::IPv6List own;
    // Host addresses are gathered only for IPv6 peers (peer text containing a colon), and only
    // when a localIPv6 source was given.
    if (peer && peer->find(':') != std::string::npos && localIPv6_) own = localIPv6_();
    auto outcome = FraymarkDeviceGuard::parse(peer, data, deviceRoutes(), unversioned(), own);
    using Kind = FraymarkDeviceGuard::Outcome::Kind;
    // An incomplete request gives no reply, so the listener keeps feeding chunks until parse
    // decides.
    if (outcome.kind == Kind::incomplete) return std::nullopt;
    if (outcome.kind == Kind::refuse || !outcome.request) {
        return FraymarkDeviceGuard::response(outcome.status, outcome.body);
    }
    const auto& request = *outcome.request;
    const Json empty = Json::object();
    const Json& object = request.json ? *request.json : empty;
    Result result;
    {
        std::lock_guard lock(mutex_);
        if (request.path == "/pair/v1/info") {
            // info and claim are answered even while storage is broken; claim checks storageBroken
            // itself, after the code has been accepted.
            result = {200, infoBody()};
        } else if (request.path == "/pair/v1/claim") {
            result = claim(object, peer.value_or(""));
        } else if (registry_.storageBroken) {
            result = {503, hostStorageDevice()};
        } else {
            auto header = request.headers.find("authorization");
            // A missing header is passed as nullopt, which authenticate answers with 401 unknown.
            auto auth = authenticate(header == request.headers.end()
                                         ? std::nullopt
                                         : std::optional<std::string>(header->second));
            if (!auth.index) {
                result = {auth.status, std::move(auth.body)};
            } else {
                const std::size_t index = *auth.index;
                // markSeen runs before the route is chosen, so session, release and unapproved
                // requests all refresh lastSeenAt.
                markSeen(index);
                auto& devices = registry_.devices;
                if (request.path == "/pair/v1/session") {
                    result = {200, sessionBody(devices[index])};
                } else if (request.path == "/pair/v1/release") {
                    // A copy is kept so that, if the save fails, the device goes back at the same
                    // index; it then stays paired and the app gets 503.
                    FraymarkDisplayDevice removed = devices[index];
                    devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(index));
                    if (registry_.save()) {
                        result = {200, Json{{"released", true}}};
                    } else {
                        devices.insert(devices.begin() + static_cast<std::ptrdiff_t>(index),
                                       std::move(removed));
                        result = {503, hostStorageDevice()};
                    }
                } else if (!devices[index].approved) {
                    result = {403, notApproved()};
                } else {
                    auto answer = view_.state(object);
                    result = {answer.status, std::move(answer.body)};
                }
            }
        }
    }
    return FraymarkDeviceGuard::response(result.first, result.second);
}

Json FraymarkDisplayHost::infoBody() {
    Json invite = nullptr;
    if (invite_) {
        // Reading info also drops an expired invite, so the app sees null for both no invite and
        // an expired one.
        if (now_() >= invite_->expiresAt) {
            invite_.reset();
        } else {
            invite = Json{{"expiresInMs", elapsed(invite_->expiresAt, now_())}};
        }
    }
    return Json{{"service", "tolvane-mobile-pairing-v1"},
                {"protocol", FraymarkDeviceGuard::protocolVersion},
                {"app", "fraymark"},
                {"name", appName},
                {"hostName", trimmedHostName(hostName_ ? hostName_() : std::string())},
                {"scopes", Json::array({scope})},
                {"sealed", false},
                {"invite", std::move(invite)}};
}

int FraymarkDisplayHost::devicesOfScope() const {
    return static_cast<int>(
        std::count_if(registry_.devices.begin(), registry_.devices.end(),
                      [](const FraymarkDisplayDevice& d) { return d.scope == scope; }));
}

FraymarkDisplayHost::Result FraymarkDisplayHost::claim(const Json& body, const std::string& peer) {
    // The device name is cleaned and limited to 40; an empty result refuses the claim.
    const std::string name =
        FraymarkDeviceGuard::cleanText(FraymarkJSON::field(body, "deviceName"), 40);
    const auto claimedScope = stringOf(body, "scope");
    const auto platform = stringOf(body, "platform");
    const auto appVersion = stringOf(body, "appVersion");
    const Json* code = FraymarkJSON::field(body, "code");
    // Malformed bodies are refused before the rate window is touched, so they do not count against
    // the peer's attempts.
    if (name.empty() || !isSixDigits(code) || claimedScope != std::string(scope) ||
        !(platform == "ios" || platform == "android") || !appVersion ||
        !validAppVersion(*appVersion)) {
        return {400, badPairing()};
    }

    const std::int64_t now = now_();
    // Windows a minute old or older are dropped first, so a peer that comes back later starts a
    // fresh count.
    std::erase_if(claimWindows_,
                  [&](const auto& entry) { return elapsed(now, entry.second.start) >= 60000; });
    auto window = claimWindows_.find(peer);
    if (window == claimWindows_.end()) {
        // Bounded: peers that rotate addresses must not grow the table without end.
        if (claimWindows_.size() >= claimWindowsMax) {
            auto oldest = std::min_element(
                claimWindows_.begin(), claimWindows_.end(),
                [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
            claimWindows_.erase(oldest);
        }
        window = claimWindows_.emplace(peer, ClaimWindow{now, 0}).first;
    }
    window->second.count += 1;
    // Every claim beyond the per-minute allowance is refused. A window that is 15000 ms old gives
    // left = 45000 and retryAfterSeconds 45; at 59001 ms, left = 999 rounds up to 1.
    if (window->second.count > claimsPerPeerPerMinute) {
        // The window is younger than a minute here; a clock set back counts as a fresh window,
        // so this is 1 to 60.
        const std::int64_t age = std::max<std::int64_t>(elapsed(now, window->second.start), 0);
        const std::int64_t left = 60000 - age;
        Json refusal = deviceError("rate-limited", "Too many attempts. Wait a minute.");
        refusal["retryAfterSeconds"] = (left + 999) / 1000;
        return {429, std::move(refusal)};
    }

    // No invite, an expired invite and a wrong code all get the same 403, so the app cannot tell
    // them apart.
    if (!invite_) return {403, invalidCode()};
    if (now >= invite_->expiresAt) {
        invite_.reset();
        return {403, invalidCode()};
    }
    // Only hashes are compared. Wrong codes are counted per invite, and at wrongCodesClose the
    // invite is closed, so even the right code is refused after that.
    if (!same(hash(code->get_ref<const std::string&>()), invite_->codeHash)) {
        invite_->wrong += 1;
        if (invite_->wrong >= wrongCodesClose) invite_.reset();
        return {403, invalidCode()};
    }

    // The device limit and the storage state are checked only after the code has been accepted;
    // the invite stays open in either case.
    if (devicesOfScope() >= deviceLimit) return {409, deviceLimitReached()};
    if (registry_.storageBroken) return {503, hostStorageDevice()};

    // Only the token's hash is stored; the plain token leaves the host once, in this reply.
    const std::string token = random_.token();
    FraymarkDisplayDevice device;
    device.id = random_.deviceId();
    device.scope = std::string(scope);
    device.name = name;
    device.platform = *platform;
    device.appVersion = *appVersion;
    device.tokenHash = hex(hash(token));
    device.approved = true;
    device.createdAt = now;
    device.lastSeenAt = now;
    registry_.devices.push_back(device);
    if (!registry_.save()) {
        // The new device is removed again so that memory matches the file; the invite stays open
        // for another try.
        registry_.devices.pop_back();
        return {503, hostStorageDevice()};
    }
    return {200, Json{{"token", token},
                      {"deviceId", device.id},
                      {"scope", device.scope},
                      {"name", device.name},
                      {"approved", true},
                      {"idleLimitMs", idleLimitMs}}};
}

FraymarkDisplayHost::Auth FraymarkDisplayHost::authenticate(
    const std::optional<std::string>& header) {
    constexpr std::string_view prefix = "Bearer ";
    // The header must begin with exactly "Bearer " (this prefix check is case-sensitive), followed
    // by 64 lower-case hex digits.
    if (!header || !text::startsWith(*header, prefix)) return {std::nullopt, 401, unknownDevice()};
    const std::string_view token = std::string_view(*header).substr(prefix.size());
    if (!lowerHex(token, 64)) return {std::nullopt, 401, unknownDevice()};
    const auto digest = hash(token);

    // Every stored digest is compared, so the time taken does not tell where a match was.
    std::optional<std::size_t> found;
    auto& devices = registry_.devices;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        auto stored = unhex(devices[i].tokenHash);
        bool match = stored ? same(*stored, digest) : false;
        // The loop never exits early; if digests are ever duplicated, the first matching device is
        // used.
        if (match && !found) found = i;
    }
    if (!found) {
        bool wasRevoked = false;
        for (const auto& r : registry_.revoked) {
            auto stored = unhex(r.tokenHash);
            // wasRevoked is on the right of the ||, so the comparison runs for every revoked
            // entry.
            wasRevoked = (stored && same(*stored, digest)) || wasRevoked;
        }
        return {std::nullopt, 401, wasRevoked ? revokedDevice() : unknownDevice()};
    }
    // A device idle beyond the limit is erased here on its next request, and the app is told
    // expired instead of unknown.
    if (elapsed(now_(), devices[*found].lastSeenAt) <= idleLimitMs) return {found, 0, nullptr};
    devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(*found));
    registry_.save();
    return {std::nullopt, 401, expiredDevice()};
}

void FraymarkDisplayHost::markSeen(std::size_t index) {
    const std::int64_t now = now_();
    registry_.devices[index].lastSeenAt = now;
    // lastSeenAt changes in memory on every request but is written to disk only after
    // lastSeenWriteIntervalMs has passed since the last successful save; any other save in between
    // also carries it.
    if (elapsed(now, registry_.lastSeenFlush) >= lastSeenWriteIntervalMs) registry_.save();
    if (sleepHold_.deviceSeen) sleepHold_.deviceSeen();
}

Json FraymarkDisplayHost::sessionBody(const FraymarkDisplayDevice& device) {
    return Json{{"deviceId", device.id},
                {"scope", device.scope},
                {"name", device.name},
                {"approved", device.approved},
                {"idleLimitMs", idleLimitMs}};
}

// ---- The game master's routes ----

void FraymarkDisplayHost::handleLoopback(const std::string& method, const std::string& path,
                                         const Headers& headers, const std::string& body,
                                         bool local, Reply reply) {
    // Non-local requests, and any device path that reaches the loopback side, get a plain 404.
    if (!local || text::startsWith(path, "/pair/v1/") || text::startsWith(path, "/view/v1/")) {
        return reply(404, notFound());
    }
    auto host = headers.find("host");
    const std::string hostValue = host == headers.end() ? "" : text::asciiLower(host->second);
    // The Host header, lower-cased, must be one of the app's own hosts; a missing header is
    // compared as an empty string.
    if (!FraymarkAILink::ownHosts().contains(hostValue)) return reply(404, notFound());

    if (path == "/api/view/publish" || path == "/api/view/roll") {
        if (method != "POST") return reply(404, notFound());
        // The view routes always pass true as the second argument to pageRequest; the device list
        // routes below pass it only for POST.
        if (!FraymarkAILink::pageRequest(headers, true)) return reply(403, refused());
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            answer = path == "/api/view/publish" ? view_.publish(body) : view_.receiveRoll(body);
        }
        return reply(answer.status, std::move(answer.body));
    }
    if (!gmRoutes().contains(path)) return reply(404, notFound());
    // Only /api/devices takes GET and every other route takes POST; a wrong method gets 404, like
    // an unknown path.
    const std::string expected = path == "/api/devices" ? "GET" : "POST";
    if (method != expected) return reply(404, notFound());
    if (!FraymarkAILink::pageRequest(headers, method == "POST")) return reply(403, refused());

    if (path == "/api/devices") {
        Json list;
        {
            std::lock_guard lock(mutex_);
            list = listBody();
        }
        return reply(200, std::move(list));
    }
    // The size is capped before parsing, so a body larger than 4096 bytes is never parsed.
    if (body.size() > 4096) return reply(400, badRequest());
    auto object = FraymarkJSON::object(body);
    if (!object) return reply(400, badRequest());
    if (path == "/api/devices/listening") {
        auto enabled = FraymarkJSON::boolean(FraymarkJSON::field(*object, "enabled"));
        if (!enabled) return reply(400, badRequest());
        // setListening takes the lock itself and may reply later, once the listener reports.
        return setListening(*enabled, std::move(reply));
    }
    Result result;
    {
        std::lock_guard lock(mutex_);
        result = gmRoute(path, *object);
    }
    reply(result.first, std::move(result.second));
}

Json FraymarkDisplayHost::publicDevice(const FraymarkDisplayDevice& device) const {
    return Json{{"id", device.id},
                {"scope", device.scope},
                {"name", device.name},
                {"platform", device.platform},
                {"appVersion", device.appVersion},
                {"approved", device.approved},
                {"createdAt", device.createdAt},
                {"lastSeenAt", device.lastSeenAt},
                {"connected", elapsed(now_(), device.lastSeenAt) <= connectedWindowMs}};
}

Json FraymarkDisplayHost::listBody() {
    Json invite = nullptr;
    if (invite_) {
        // An expired invite is dropped while the list is built, so the list and later claims agree
        // that the invite is gone.
        if (now_() < invite_->expiresAt) {
            invite = Json{{"scope", scope},
                          {"expiresInMs", elapsed(invite_->expiresAt, now_())},
                          {"wrongAttempts", invite_->wrong}};
        } else {
            invite_.reset();
        }
    }
    Json devices = Json::array();
    for (const auto& d : registry_.devices) devices.push_back(publicDevice(d));
    Json addresses = Json::array();
    if (addresses_) {
        for (auto& a : addresses_()) addresses.push_back(std::move(a));
    }
    Json list{{"listening", listening_},
              {"port", port},
              {"invite", std::move(invite)},
              {"devices", std::move(devices)},
              {"addresses", std::move(addresses)}};
    // hostStorage is added only when storage is broken, so its absence means the file was read.
    if (registry_.storageBroken) list["hostStorage"] = "unreadable";
    return list;
}

void FraymarkDisplayHost::writeSetting(bool listening) {
    // A failed write changes nothing for the answer; the next switch writes again.
    writeAtomically(json::write(Json{{"listening", listening}}),
                    folder_ / std::string(settingsFileName));
}

void FraymarkDisplayHost::setListening(bool enabled, Reply reply) {
    std::unique_lock lock(mutex_);
    // If the state already matches, the setting is rewritten and the list is returned. If the
    // request is off while a start is in flight (listening_ still false), that start is cancelled.
    if (enabled == listening_) {
        // Off while a start is in flight: that start must not turn sharing back on.
        if (!enabled) cancelStartLocked();
        writeSetting(enabled);
        Json list = listBody();
        lock.unlock();
        return reply(200, std::move(list));
    }
    if (!enabled) {
        listening_ = false;
        invite_.reset();
        writeSetting(false);
        Json list = listBody();
        lock.unlock();
        // The listener and the sleep hold are stopped after the lock is released, and the invite
        // is closed before that, so no claim can succeed after sharing is turned off.
        if (listener_.stop) listener_.stop();
        if (sleepHold_.stop) sleepHold_.stop();
        return reply(200, std::move(list));
    }
    // A second request to turn sharing on while a start is in flight is answered at once with the
    // current list (listening still false) instead of waiting for the start.
    if (starting_) {
        Json list = listBody();
        lock.unlock();
        return reply(200, std::move(list));
    }
    starting_ = true;
    startCancelled_ = false;
    lock.unlock();
    // This reply is sent by the start's completion once the listener reports.
    beginStart(std::move(reply));
}

FraymarkDisplayHost::Result FraymarkDisplayHost::gmRoute(const std::string& path,
                                                         const Json& object) {
    if (path == "/api/devices/invite") {
        if (stringOf(object, "scope") != std::string(scope)) return {400, unknownScope()};
        if (registry_.storageBroken) return {503, hostStorage()};
        // An invite needs a running listener, because a code could not be claimed otherwise.
        if (!listening_) return {409, notListening()};
        if (devicesOfScope() >= deviceLimit) return {409, gmDeviceLimit()};
        const std::string code = random_.code();
        const std::int64_t now = now_();
        // Saturated: the clock is injected, and an expiry past the range is "never" anyway.
        const std::int64_t expiresAt =
            now > std::numeric_limits<std::int64_t>::max() - inviteLifetimeMs
                ? std::numeric_limits<std::int64_t>::max()
                : now + inviteLifetimeMs;
        // Only the code's hash is kept. A new invite replaces any open one and starts its
        // wrong-code count at 0.
        invite_ = Invite{hash(code), expiresAt, 0};
        return {200, Json{{"scope", scope}, {"code", code}, {"expiresInMs", inviteLifetimeMs}}};
    }
    if (path == "/api/devices/invite/close") {
        if (stringOf(object, "scope") != std::string(scope)) return {400, unknownScope()};
        invite_.reset();
        return {200, Json{{"closed", true}}};
    }
    auto& devices = registry_.devices;
    auto indexOf = [&](const std::string& id) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (devices[i].id == id) return i;
        }
        return std::nullopt;
    };
    if (path == "/api/devices/approve") {
        auto id = stringOf(object, "deviceId");
        auto allow = FraymarkJSON::boolean(FraymarkJSON::field(object, "allow"));
        if (!id || !allow) return {400, badRequest()};
        if (registry_.storageBroken) return {503, hostStorage()};
        auto index = indexOf(*id);
        if (!index) return {404, unknownPaired()};
        // allow false does not merely unapprove: it revokes the device, which removes it and
        // records its token as revoked.
        if (!*allow) {
            if (revokeLocked({*index})) return {200, Json{{"removed", true}}};
            return {503, hostStorage()};
        }
        const FraymarkDisplayDevice before = devices[*index];
        devices[*index].approved = true;
        if (registry_.save()) return {200, Json{{"device", publicDevice(devices[*index])}}};
        // The earlier copy is put back when the save fails, so the device stays as it was on disk.
        devices[*index] = before;
        return {503, hostStorage()};
    }
    // "/api/devices/revoke"
    if (registry_.storageBroken) return {503, hostStorage()};
    // A deviceId revokes that one device; without one, the body must name the scope and set all to
    // a literal true.
    if (auto id = stringOf(object, "deviceId")) {
        auto index = indexOf(*id);
        if (!index) return {404, unknownPaired()};
        if (revokeLocked({*index})) return {200, Json{{"revoked", 1}}};
        return {503, hostStorage()};
    }
    if (stringOf(object, "scope") != std::string(scope) ||
        !FraymarkJSON::exactTrue(FraymarkJSON::field(object, "all"))) {
        return {400, badRequest()};
    }
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].scope == scope) indices.push_back(i);
    }
    // With no devices in the scope, the answer is 0 revoked and nothing is written.
    if (indices.empty()) return {200, Json{{"revoked", 0}}};
    const auto count = indices.size();
    if (revokeLocked(std::move(indices))) return {200, Json{{"revoked", count}}};
    return {503, hostStorage()};
}

bool FraymarkDisplayHost::revokeLocked(std::vector<std::size_t> indices) {
    auto devicesBefore = registry_.devices;
    auto revokedBefore = registry_.revoked;
    const std::int64_t now = now_();
    // Erasing from the highest index down keeps the lower indices valid: for indices 1 and 3,
    // device 3 is erased before device 1.
    std::sort(indices.rbegin(), indices.rend());
    for (std::size_t index : indices) {
        auto& d = registry_.devices[index];
        registry_.revoked.push_back({d.id, d.tokenHash, now});
        registry_.devices.erase(registry_.devices.begin() + static_cast<std::ptrdiff_t>(index));
    }
    // prune can drop old revoked entries beyond 64. If the save fails, both snapshots are
    // restored, so the lists again match the file.
    registry_.prune();
    if (registry_.save()) return true;
    registry_.devices = std::move(devicesBefore);
    registry_.revoked = std::move(revokedBefore);
    return false;
}

}  // namespace tolvane

// ---- The computer ----

namespace tolvane {

// Collects the numeric addresses of up IPv4 interfaces that peerAllowed accepts with no host list,
// leaving out 127.x addresses and duplicates.
std::vector<std::string> FraymarkDisplayHost::privateAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP)) continue;
        char host[1025];
        // sizeof(sockaddr_in) matches the address length because only AF_INET entries reach this
        // point.
        if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                          NI_NUMERICHOST) != 0) {
            continue;
        }
        std::string text = host;
        if (!FraymarkDeviceGuard::peerAllowed(text, {}) || text::startsWith(text, "127.")) continue;
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    ::freeifaddrs(list);
    return out;
}

// Reads PRETTY_HOSTNAME from machine-info text; found is cleared at every matching line, so the
// last one wins. Inside double quotes or unquoted text, a backslash keeps the next character:
// "Game \"Room\"" becomes Game "Room". A result that is not valid UTF-8 gives an empty string.
std::string FraymarkDisplayHost::prettyHostName(std::string_view machineInfo) {
    std::string_view rest = machineInfo;
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    std::string found;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        line = text::trimSpaces(line);
        if (!text::startsWith(line, key)) continue;
        std::string_view value = line.substr(key.size());
        // The value counts as quoted only when the same quote character opens and closes it; a
        // lone leading quote is kept as text.
        const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                            value.back() == value.front();
        const char quote = quoted ? value.front() : '\0';
        if (quoted) value = value.substr(1, value.size() - 2);
        found.clear();
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Inside single quotes a backslash is an ordinary character.
            if (value[i] == '\\' && i + 1 < value.size() && quote != '\'') ++i;
            found += value[i];
        }
    }
    if (!text::isValidUtf8(found)) return {};
    return std::string(text::trimSpacesAndNewlines(found));
}

std::string FraymarkDisplayHost::computerName() {
    auto info = files::readRegularFile("/etc/machine-info", 64 * 1024);
    std::string name = info.bytes ? prettyHostName(*info.bytes) : std::string();
    // The fallbacks come in order: the pretty name, then the system host name, then "computer".
    // The result is trimmed in every case.
    if (name.empty()) {
        char buffer[256] = {};
        // The buffer starts zeroed and one byte is held back, so the name stays null-terminated
        // even if gethostname truncates it.
        if (::gethostname(buffer, sizeof buffer - 1) == 0) name = buffer;
    }
    if (name.empty()) name = "computer";
    return trimmedHostName(name);
}

}  // namespace tolvane
