// The routes of paired devices behind the display listener: pairing info, the claim with its
// per-peer throttle, sessions, release and the player view's state.
#include <algorithm>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "display/display_host.hpp"

namespace tolvane {

namespace {

// Device answers.
Json badPairing() {
    // Each helper below builds only the body, and its caller pairs it with a status: 400 for this
    // one, 403 for invalidCode.
    return FraymarkDisplayHost::errorBody("bad-request", "The pairing request is not valid.");
}
Json invalidCode() {
    return FraymarkDisplayHost::errorBody(
        "invalid-code", "The code is wrong or has expired. Ask the GM for a new code.");
}
Json deviceLimitReached() {
    return FraymarkDisplayHost::errorBody(
        "device-limit",
        "This computer already has the most devices it allows. Ask the GM to remove one.");
}
Json hostStorageDevice() {
    return FraymarkDisplayHost::errorBody("host-storage",
                                          "The computer cannot read its device list.");
}
Json unknownDevice() {
    return FraymarkDisplayHost::errorBody("unknown",
                                          "This device is not paired with this computer.");
}
Json revokedDevice() {
    return FraymarkDisplayHost::errorBody("revoked", "This device was removed on the computer.");
}
Json expiredDevice() {
    return FraymarkDisplayHost::errorBody("expired", "This pairing has expired. Pair again.");
}
Json notApproved() {
    return FraymarkDisplayHost::errorBody(
        "not-approved", "Waiting for the GM to allow this device on the computer.");
}
// True only for a JSON string of exactly six ASCII digits: "012345" passes, while the number 12345
// and "12 345" fail.
bool isSixDigits(const Json* value) {
    if (!value || !value->is_string()) return false;
    const auto& s = value->get_ref<const std::string&>();
    return s.size() == 6 && text::allAsciiDigits(s);
}

}  // namespace

// Accepts one to four groups of one to four digits, separated by dots: "1.2.3" and "10.2" pass.
// "1..2", ".1", "1.", "12345" and "1.2.3.4.5" fail; the fourth dot is refused.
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

std::optional<std::string> FraymarkDisplayHost::handleDevice(const std::optional<std::string>& peer,
                                                             std::string_view data) {
    FraymarkDeviceGuard::IPv6List own;
    // The host's own IPv6 addresses are fetched only for a peer whose address contains a colon,
    // and only when a provider exists. Otherwise the parser gets a default-constructed list.
    if (peer && peer->find(':') != std::string::npos && localIPv6_) own = localIPv6_();
    return answerDevice(peer,
                        FraymarkDeviceGuard::parse(peer, data, deviceRoutes(), unversioned(), own));
}

FraymarkDisplayHost::DeviceFeed FraymarkDisplayHost::deviceConnection(
    const std::weak_ptr<FraymarkDisplayHost>& host, const std::optional<std::string>& peer,
    const FraymarkDeviceGuard::IPv6List& hostAddresses) {
    // Returns a feed for one connection. Each chunk goes to a parser owned by the mutable closure,
    // so buffered state carries over between chunks. The host is held weakly, so a feed that
    // outlives it answers with an empty verdict.
    return [host, peer, parser = FraymarkDeviceGuard::Parser(peer, hostAddresses)](
               std::string_view chunk) mutable -> FraymarkDisplayListener::Verdict {
        auto outcome = parser.feed(chunk, deviceRoutes(), unversioned());
        auto self = host.lock();
        if (!self) return {};
        if (outcome.kind == FraymarkDeviceGuard::Outcome::Kind::incomplete) {
            return {std::nullopt, false, outcome.proceed};
        }
        // A refusal may come before the device has sent everything; a request that was
        // parsed was read to its end.
        const bool whole = outcome.kind == FraymarkDeviceGuard::Outcome::Kind::request;
        return {self->answerDevice(peer, std::move(outcome)), !whole};
    };
}

// Routes a parsed request under mutex_. Info and claim need no token. A broken device store
// refuses every other path with 503. Other paths first authenticate the bearer token and mark the
// device seen. Session and release work for unapproved devices; any other path needs approval and
// is answered by the view.
std::optional<std::string> FraymarkDisplayHost::answerDevice(const std::optional<std::string>& peer,
                                                             FraymarkDeviceGuard::Outcome outcome) {
    using Kind = FraymarkDeviceGuard::Outcome::Kind;
    if (outcome.kind == Kind::incomplete) return std::nullopt;
    if (outcome.kind == Kind::refuse || !outcome.request) {
        return FraymarkDeviceGuard::response(outcome.status, outcome.body);
    }
    const auto& request = *outcome.request;
    const Json empty = Json::object();
    // A request without a JSON body is read as an empty object, so claim and the view see missing
    // members rather than a null pointer.
    const Json& object = request.json ? *request.json : empty;
    Result result;
    {
        std::lock_guard lock(mutex_);
        if (request.path == "/pair/v1/info") {
            result = {200, infoBody()};
        } else if (request.path == "/pair/v1/claim") {
            result = claim(object, peer.value_or(""));
        } else if (registry_.storageBroken) {
            result = {503, hostStorageDevice()};
        } else {
            auto header = request.headers.find("authorization");
            auto auth = authenticate(header == request.headers.end()
                                         ? std::nullopt
                                         : std::optional<std::string>(header->second));
            if (!auth.index) {
                result = {auth.status, std::move(auth.body)};
            } else {
                const std::size_t index = *auth.index;
                markSeen(index);
                auto& devices = registry_.devices;
                if (request.path == "/pair/v1/session") {
                    result = {200, sessionBody(devices[index])};
                } else if (request.path == "/pair/v1/release") {
                    // The device is copied before erasing, so it can be put back at the same index
                    // if saving fails, keeping memory and file in step.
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

// Reading the info drops an expired invite. A live invite reports its remaining time: expiresAt
// 90000 with now 30000 gives expiresInMs 60000. With no invite the field is JSON null.
Json FraymarkDisplayHost::infoBody() {
    Json invite = nullptr;
    if (invite_) {
        if (now_() >= invite_->expiresAt) {
            invite_.reset();
        } else {
            invite = Json{{"expiresInMs", saturatingSub(invite_->expiresAt, now_())}};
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

// Only devices in this host's scope count toward the limit.
int FraymarkDisplayHost::devicesOfScope() const {
    return static_cast<int>(
        std::count_if(registry_.devices.begin(), registry_.devices.end(),
                      [](const FraymarkDisplayDevice& d) { return d.scope == scope; }));
}

// Validates the body, applies the per-peer rate window and checks the invite code. It then creates
// and stores a new approved device with a fresh token. Each refusal returns its status without
// touching the registry; wrong codes still count against the invite.
FraymarkDisplayHost::Result FraymarkDisplayHost::claim(const Json& body, const std::string& peer) {
    const std::string name = FraymarkDeviceGuard::cleanText(json::member(body, "deviceName"), 40);
    const auto claimedScope = json::string(body, "scope");
    const auto platform = json::string(body, "platform");
    const auto appVersion = json::string(body, "appVersion");
    const Json* code = json::member(body, "code");
    // The name is cleaned with limit 40 before the emptiness test, so a name that cleans to
    // nothing is refused.
    if (name.empty() || !isSixDigits(code) || claimedScope != std::string(scope) ||
        !(platform == "ios" || platform == "android") || !appVersion ||
        !validAppVersion(*appVersion)) {
        return {400, badPairing()};
    }

    const std::int64_t now = now_();
    // Windows at least 60000 ms old are dropped first, so a peer's count restarts a minute after
    // its first attempt, not its latest.
    std::erase_if(claimWindows_, [&](const auto& entry) {
        return saturatingSub(now, entry.second.start) >= 60000;
    });
    auto window = claimWindows_.find(peer);
    if (window == claimWindows_.end()) {
        // Bounded: peers that rotate addresses must not grow the table without end.
        if (claimWindows_.size() >= claimWindowsMax) {
            // When the table is full, the window with the earliest start is evicted to make room.
            auto oldest = std::min_element(
                claimWindows_.begin(), claimWindows_.end(),
                [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
            claimWindows_.erase(oldest);
        }
        window = claimWindows_.emplace(peer, ClaimWindow{now, 0}).first;
    }
    // Well-formed claims count before the code is checked, so right and wrong codes use up the
    // same allowance. Peers without an address share the "" window.
    window->second.count += 1;
    if (window->second.count > claimsPerPeerPerMinute) {
        // The window is younger than a minute here; a clock set back counts as a fresh window,
        // so this is 1 to 60.
        const std::int64_t age =
            std::max<std::int64_t>(saturatingSub(now, window->second.start), 0);
        const std::int64_t left = 60000 - age;
        Json refusal =
            FraymarkDisplayHost::errorBody("rate-limited", "Too many attempts. Wait a minute.");
        // Rounds up to whole seconds: 59001 ms left gives 60, and 1 ms gives 1.
        refusal["retryAfterSeconds"] = (left + 999) / 1000;
        return {429, std::move(refusal)};
    }

    // No invite, an expired invite and a wrong code all give the same invalid-code answer.
    if (!invite_) return {403, invalidCode()};
    if (now >= invite_->expiresAt) {
        invite_.reset();
        return {403, invalidCode()};
    }
    // The invite keeps only the code's SHA-256, so the code sent is hashed before the comparison.
    if (!crypto::constantTimeEquals(crypto::sha256(code->get_ref<const std::string&>()),
                                    invite_->codeHash)) {
        invite_->wrong += 1;
        // After wrongCodesClose wrong codes the invite is dropped, and every later claim fails
        // until a new invite exists.
        if (invite_->wrong >= wrongCodesClose) invite_.reset();
        return {403, invalidCode()};
    }

    // The invite is not reset on success, so the same code can pair further devices until it
    // expires or this limit is reached.
    if (devicesOfScope() >= deviceLimit) return {409, deviceLimitReached()};
    if (registry_.storageBroken) return {503, hostStorageDevice()};

    // Only the token's hex SHA-256 is stored; the plain token leaves the host once, in this
    // answer.
    const std::string token = random_.token();
    FraymarkDisplayDevice device;
    device.id = random_.deviceId();
    device.scope = std::string(scope);
    device.name = name;
    device.platform = *platform;
    device.appVersion = *appVersion;
    device.tokenHash = crypto::sha256Hex(token);
    device.approved = true;
    device.createdAt = now;
    device.lastSeenAt = now;
    registry_.devices.push_back(device);
    // If saving fails, the new device is removed again so memory matches the file, and no token is
    // handed out.
    if (!registry_.save()) {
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

// Accepts only "Bearer " followed by exactly 64 lowercase hex characters. Anything else is
// answered as an unknown device, without looking at the registry.
FraymarkDisplayHost::Auth FraymarkDisplayHost::authenticate(
    const std::optional<std::string>& header) {
    constexpr std::string_view prefix = "Bearer ";
    if (!header || !text::startsWith(*header, prefix)) return {std::nullopt, 401, unknownDevice()};
    const std::string_view token = std::string_view(*header).substr(prefix.size());
    if (token.size() != 64 || !text::allLowerHex(token))
        return {std::nullopt, 401, unknownDevice()};
    const auto digest = crypto::sha256(token);

    // Every stored digest is compared, so the time taken does not tell where a match was.
    std::optional<std::size_t> found;
    auto& devices = registry_.devices;
    // A stored hash that does not parse never matches; if two devices share a digest, the first
    // one wins.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        auto stored = crypto::digestFromHex(devices[i].tokenHash);
        bool match = stored ? crypto::constantTimeEquals(*stored, digest) : false;
        if (match && !found) found = i;
    }
    if (!found) {
        bool wasRevoked = false;
        // Revoked tokens are scanned the same way, without stopping early, only to choose between
        // the revoked and unknown messages.
        for (const auto& r : registry_.revoked) {
            auto stored = crypto::digestFromHex(r.tokenHash);
            wasRevoked = (stored && crypto::constantTimeEquals(*stored, digest)) || wasRevoked;
        }
        return {std::nullopt, 401, wasRevoked ? revokedDevice() : unknownDevice()};
    }
    // Equal to the limit still passes: last seen at 0, with now equal to idleLimitMs, is accepted.
    // One millisecond later the device is removed and told its pairing expired.
    if (saturatingSub(now_(), devices[*found].lastSeenAt) <= idleLimitMs)
        return {found, 0, nullptr};
    devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(*found));
    registry_.save();
    return {std::nullopt, 401, expiredDevice()};
}

// lastSeenAt is updated in memory on every request. The registry is written only once
// lastSeenWriteIntervalMs have passed since registry_.lastSeenFlush.
void FraymarkDisplayHost::markSeen(std::size_t index) {
    const std::int64_t now = now_();
    registry_.devices[index].lastSeenAt = now;
    if (saturatingSub(now, registry_.lastSeenFlush) >= lastSeenWriteIntervalMs) registry_.save();
    // A poll read before sharing was turned off and handled after it keeps no computer awake:
    // turning sharing off has already ended the hold.
    if (listening_ && sleepHold_.deviceSeen) sleepHold_.deviceSeen();
}

// Returns the device's stored identity and the idle limit, never its token hash.
Json FraymarkDisplayHost::sessionBody(const FraymarkDisplayDevice& device) {
    return Json{{"deviceId", device.id},
                {"scope", device.scope},
                {"name", device.name},
                {"approved", device.approved},
                {"idleLimitMs", idleLimitMs}};
}

}  // namespace tolvane
