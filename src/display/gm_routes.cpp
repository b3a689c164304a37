// The game master's routes on the loopback server: the device list, sharing on and off,
// invites, approval and revocation, and the player view's publish and roll.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "display/display_host.hpp"
#include "net/request_origin.hpp"
#include "platform/network_interfaces.hpp"

namespace tolvane {

namespace {

// The game master's answers.
Json notFound() {
    // Unknown routes, including device paths on this server, get this plain body rather than the
    // structured error body.
    return Json{{"error", "Not found."}};
}
Json refused() {
    return Json{{"error", "Use the Fraymark GM window."}};
}
Json badRequest() {
    return FraymarkDisplayHost::errorBody("bad-request", "The request is not valid.");
}
Answer badRequestAnswer() {
    return {400, badRequest()};
}
Json unknownScope() {
    return FraymarkDisplayHost::errorBody("bad-request", "Unknown scope.");
}
Json hostStorage() {
    return FraymarkDisplayHost::errorBody("host-storage", "The device list cannot be read.");
}
Json unknownPaired() {
    return FraymarkDisplayHost::errorBody("unknown-device", "That device is no longer paired.");
}
Json notListening() {
    return FraymarkDisplayHost::errorBody("not-listening", "Turn on sharing first.");
}
Json gmDeviceLimit() {
    return FraymarkDisplayHost::errorBody("device-limit", "Remove a device first.");
}

}  // namespace

// Decides from the head alone how many body bytes to read. It repeats the refusals of
// handleLoopback, so a request that will be refused anyway gets a limit of 0, and so does the GET
// device list.
BodyLimit FraymarkDisplayHost::gmBodyLimit(const std::string& method, const std::string& path,
                                           const Headers& headers, bool local) {
    // What the answer refuses from the head alone takes no body.
    if (!local || text::startsWith(path, "/pair/v1/") || text::startsWith(path, "/view/v1/"))
        return 0;
    auto host = headers.find("host");
    if (host == headers.end() ||
        !RequestOrigin::ownHosts().contains(text::asciiLower(host->second)))
        return 0;
    if (path == "/api/view/publish" || path == "/api/view/roll") {
        if (method != "POST" || !RequestOrigin::pageRequest(headers, true)) return 0;
        // Publish and roll keep their own size limits and answer from the player view host, while
        // the device routes share gmRouteBodyBytes and a 400 answer.
        return {path == "/api/view/publish" ? FraymarkPlayerViewHost::publishBodyBytes
                                            : FraymarkPlayerViewHost::rollBodyBytes,
                &FraymarkPlayerViewHost::tooLarge};
    }
    if (!gmRoutes().contains(path) || method != "POST" || path == "/api/devices" ||
        !RequestOrigin::pageRequest(headers, true))
        return 0;
    return {gmRouteBodyBytes, &badRequestAnswer};
}

void FraymarkDisplayHost::handleLoopback(const std::string& method, const std::string& path,
                                         const Headers& headers, const std::string& body,
                                         bool local, Reply reply) {
    // Device and view protocol paths are never served here, even from a local peer, so they look
    // the same as any unknown path.
    if (!local || text::startsWith(path, "/pair/v1/") || text::startsWith(path, "/view/v1/")) {
        return reply(404, notFound());
    }
    auto host = headers.find("host");
    const std::string hostValue = host == headers.end() ? "" : text::asciiLower(host->second);
    // A missing Host header becomes the empty string, which must also fail the own-hosts check.
    if (!RequestOrigin::ownHosts().contains(hostValue)) return reply(404, notFound());

    if (path == "/api/view/publish" || path == "/api/view/roll") {
        if (method != "POST") return reply(404, notFound());
        if (!RequestOrigin::pageRequest(headers, true)) return reply(403, refused());
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            // The player view is changed only under mutex_, the same lock that guards the device
            // registry and invite.
            answer = path == "/api/view/publish" ? view_.publish(body) : view_.receiveRoll(body);
        }
        return reply(answer.status, std::move(answer.body));
    }
    if (!gmRoutes().contains(path)) return reply(404, notFound());
    const std::string expected = path == "/api/devices" ? "GET" : "POST";
    if (method != expected) return reply(404, notFound());
    // Only POST requires the stricter page check, so the read-only device list is served with the
    // looser one.
    if (!RequestOrigin::pageRequest(headers, method == "POST")) return reply(403, refused());

    if (path == "/api/devices") {
        Json list;
        {
            std::lock_guard lock(mutex_);
            list = listBody();
        }
        return reply(200, std::move(list));
    }
    // The size is checked again after reading, so an oversized body is refused even if it got past
    // the head-time limit.
    if (body.size() > gmRouteBodyBytes) return reply(400, badRequest());
    auto object = json::parseObject(body);
    if (!object) return reply(400, badRequest());
    if (path == "/api/devices/listening") {
        auto enabled = json::boolean(json::member(*object, "enabled"));
        if (!enabled) return reply(400, badRequest());
        // Sharing on or off goes to setListening with the reply itself, outside mutex_, rather
        // than through gmRoute.
        return setListening(*enabled, std::move(reply));
    }
    Result result;
    {
        std::lock_guard lock(mutex_);
        result = gmRoute(path, *object);
    }
    reply(result.first, std::move(result.second));
}

// Builds the device's public JSON; the token hash is not part of it.
Json FraymarkDisplayHost::publicDevice(const FraymarkDisplayDevice& device) const {
    // The device is "connected" when seen within connectedWindowMs: with now 50000 and lastSeenAt
    // 45000 the gap of 5000 is within 10000. saturatingSub keeps a far-off stored time from
    // overflowing.
    return Json{{"id", device.id},
                {"scope", device.scope},
                {"name", device.name},
                {"platform", device.platform},
                {"appVersion", device.appVersion},
                {"approved", device.approved},
                {"createdAt", device.createdAt},
                {"lastSeenAt", device.lastSeenAt},
                {"connected", saturatingSub(now_(), device.lastSeenAt) <= connectedWindowMs}};
}

// Must be called with mutex_ held, since it reads the registry and may clear invite_.
Json FraymarkDisplayHost::listBody() {
    Json invite = nullptr;
    if (invite_) {
        // An expired invite is dropped here, so listing also clears it and the list shows null
        // instead.
        if (now_() < invite_->expiresAt) {
            invite = Json{{"scope", scope},
                          {"expiresInMs", saturatingSub(invite_->expiresAt, now_())},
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
    if (registry_.storageBroken) list["hostStorage"] = "unreadable";
    return list;
}

// Handles the POST device routes; the caller holds mutex_. Every change to the registry is written
// to storage, and on a failed write the in-memory state goes back to what it was, so memory never
// differs from the file.
FraymarkDisplayHost::Result FraymarkDisplayHost::gmRoute(const std::string& path,
                                                         const Json& object) {
    if (path == "/api/devices/invite") {
        if (json::string(object, "scope") != std::string(scope)) return {400, unknownScope()};
        if (registry_.storageBroken) return {503, hostStorage()};
        if (!listening_) return {409, notListening()};
        // An invite is refused once the scope already has deviceLimit devices, so an accepted
        // pairing cannot push the count past it.
        if (devicesOfScope() >= deviceLimit) return {409, gmDeviceLimit()};
        const std::string code = random_.code();
        const std::int64_t now = now_();
        // Saturated: the clock is injected, and an expiry past the range is "never" anyway.
        const std::int64_t expiresAt = saturatingAdd(now, inviteLifetimeMs);
        // Only the code's digest is kept; the plain code leaves the host in this one answer.
        invite_ = Invite{crypto::sha256(code), expiresAt, 0};
        return {200, Json{{"scope", scope}, {"code", code}, {"expiresInMs", inviteLifetimeMs}}};
    }
    if (path == "/api/devices/invite/close") {
        if (json::string(object, "scope") != std::string(scope)) return {400, unknownScope()};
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
        auto id = json::string(object, "deviceId");
        auto allow = json::boolean(json::member(object, "allow"));
        if (!id || !allow) return {400, badRequest()};
        if (registry_.storageBroken) return {503, hostStorage()};
        auto index = indexOf(*id);
        if (!index) return {404, unknownPaired()};
        if (!*allow) {
            // Refusing an approval removes the device and records it as revoked, the same as a
            // revocation.
            if (revokeLocked({*index})) return {200, Json{{"removed", true}}};
            return {503, hostStorage()};
        }
        // A full copy is taken so a failed save can undo the approval.
        const FraymarkDisplayDevice before = devices[*index];
        devices[*index].approved = true;
        if (registry_.save()) return {200, Json{{"device", publicDevice(devices[*index])}}};
        devices[*index] = before;
        return {503, hostStorage()};
    }
    // "/api/devices/revoke"
    if (registry_.storageBroken) return {503, hostStorage()};
    // A deviceId, when present, takes precedence; the bulk form is considered only without one.
    if (auto id = json::string(object, "deviceId")) {
        auto index = indexOf(*id);
        if (!index) return {404, unknownPaired()};
        if (revokeLocked({*index})) return {200, Json{{"revoked", 1}}};
        return {503, hostStorage()};
    }
    if (json::string(object, "scope") != std::string(scope) ||
        !json::exactTrue(json::member(object, "all"))) {
        return {400, badRequest()};
    }
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].scope == scope) indices.push_back(i);
    }
    // With no matching devices nothing is saved, so the answer is 0 even when saving would fail.
    if (indices.empty()) return {200, Json{{"revoked", 0}}};
    const auto count = indices.size();
    if (revokeLocked(std::move(indices))) return {200, Json{{"revoked", count}}};
    return {503, hostStorage()};
}

// Removes the devices at the given indices, records each as revoked with its id, token hash and
// the current time, then prunes and saves. Both lists are restored if the save fails.
bool FraymarkDisplayHost::revokeLocked(std::vector<std::size_t> indices) {
    auto devicesBefore = registry_.devices;
    auto revokedBefore = registry_.revoked;
    const std::int64_t now = now_();
    // Indices are erased from highest to lowest so each erase leaves the remaining smaller indices
    // valid: {1, 3} erases 3, then 1.
    std::sort(indices.rbegin(), indices.rend());
    for (std::size_t index : indices) {
        auto& d = registry_.devices[index];
        registry_.revoked.push_back({d.id, d.tokenHash, now});
        registry_.devices.erase(registry_.devices.begin() + static_cast<std::ptrdiff_t>(index));
    }
    registry_.prune();
    if (registry_.save()) return true;
    registry_.devices = std::move(devicesBefore);
    registry_.revoked = std::move(revokedBefore);
    return false;
}

std::vector<std::string> FraymarkDisplayHost::privateAddresses() {
    std::vector<std::string> out;
    for (const auto& entry : networkInterfaceAddresses()) {
        if (entry.family != AF_INET || !(entry.flags & IFF_UP)) continue;
        if (!FraymarkDeviceGuard::ipv4Allowed(entry.address) || entry.address[0] == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, entry.address.data(), text, sizeof text) == nullptr) continue;
        // Duplicates, such as one address on two interfaces, are kept once, in the order they were
        // first seen.
        if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    return out;
}

}  // namespace tolvane
