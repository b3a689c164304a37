/*
 * Converts the paired-device registry between JSON text and FraymarkDisplayDeviceFile. decode
 * parses the root object, checks version, devices and revoked, then decodes each array entry
 * through decodeDevice or decodeRevoked, which read fields with stringField and int64Field. A
 * missing or mistyped field in any entry rejects the whole file rather than dropping that entry.
 * encode builds the same key layout back and passes it to json::write.
 */
#include "display/display_device.hpp"

#include <limits>

namespace tolvane {

namespace {

// Gives nothing both when the key is absent and when its value is present but not a string, such
// as a number or null.
std::optional<std::string> stringField(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An integer token only: 1.0 or 1e3 are not times, and neither is anything beyond int64.
std::optional<std::int64_t> int64Field(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // Unsigned tokens are checked first, so a value just above the int64 maximum is refused
    // instead of being cast to a negative time.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(v);
    }
    // Negative integers are read here; fractional and exponent numbers fail both tests and give
    // nothing.
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

std::optional<FraymarkDisplayDevice> decodeDevice(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    FraymarkDisplayDevice d;
    auto id = stringField(value, "id");
    auto scope = stringField(value, "scope");
    auto name = stringField(value, "name");
    auto platform = stringField(value, "platform");
    auto appVersion = stringField(value, "appVersion");
    auto tokenHash = stringField(value, "tokenHash");
    auto createdAt = int64Field(value, "createdAt");
    auto lastSeenAt = int64Field(value, "lastSeenAt");
    // There is no boolean helper, so approved is looked up directly; false is a valid value, and
    // only absence or a non-boolean type rejects the entry.
    auto approved = value.find("approved");
    if (!id || !scope || !name || !platform || !appVersion || !tokenHash || !createdAt ||
        !lastSeenAt || approved == value.end() || !approved->is_boolean()) {
        return std::nullopt;
    }
    d.id = std::move(*id);
    d.scope = std::move(*scope);
    d.name = std::move(*name);
    d.platform = std::move(*platform);
    d.appVersion = std::move(*appVersion);
    d.tokenHash = std::move(*tokenHash);
    d.approved = approved->get<bool>();
    d.createdAt = *createdAt;
    d.lastSeenAt = *lastSeenAt;
    return d;
}

std::optional<FraymarkRevokedDevice> decodeRevoked(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto id = stringField(value, "id");
    auto tokenHash = stringField(value, "tokenHash");
    auto revokedAt = int64Field(value, "revokedAt");
    // A revoked entry needs only these three keys; any other keys in it are ignored.
    if (!id || !tokenHash || !revokedAt) return std::nullopt;
    return FraymarkRevokedDevice{std::move(*id), std::move(*tokenHash), *revokedAt};
}

}  // namespace

std::optional<FraymarkDisplayDeviceFile> FraymarkDisplayDeviceFile::decode(std::string_view bytes) {
    auto root = json::parseObject(bytes);
    if (!root) return std::nullopt;
    FraymarkDisplayDeviceFile file;
    auto version = int64Field(*root, "version");
    auto devices = root->find("devices");
    auto revoked = root->find("revoked");
    // Both arrays must exist even when empty: a file without a revoked key is refused, not read as
    // having no revoked devices.
    if (!version || devices == root->end() || !devices->is_array() || revoked == root->end() ||
        !revoked->is_array()) {
        return std::nullopt;
    }
    // The version is stored as read; no particular value is required here.
    file.version = *version;
    for (const auto& entry : *devices) {
        auto d = decodeDevice(entry);
        // One bad entry fails the whole decode, so a caller never receives a partly read registry.
        if (!d) return std::nullopt;
        file.devices.push_back(std::move(*d));
    }
    for (const auto& entry : *revoked) {
        auto r = decodeRevoked(entry);
        if (!r) return std::nullopt;
        file.revoked.push_back(std::move(*r));
    }
    return file;
}

std::optional<std::string> FraymarkDisplayDeviceFile::encode() const {
    Json list = Json::array();
    for (const auto& d : devices) {
        list.push_back({{"id", d.id},
                        {"scope", d.scope},
                        {"name", d.name},
                        {"platform", d.platform},
                        {"appVersion", d.appVersion},
                        {"tokenHash", d.tokenHash},
                        {"approved", d.approved},
                        {"createdAt", d.createdAt},
                        {"lastSeenAt", d.lastSeenAt}});
    }
    Json gone = Json::array();
    for (const auto& r : revoked) {
        gone.push_back({{"id", r.id}, {"tokenHash", r.tokenHash}, {"revokedAt", r.revokedAt}});
    }
    Json root = {{"version", version}, {"devices", std::move(list)}, {"revoked", std::move(gone)}};
    std::string bytes = json::write(root);
    // The writer falls back to "{}" for what it cannot write; the registry is never that.
    if (bytes == "{}") return std::nullopt;
    // A real registry always has three root keys, even with both lists empty, so any output other
    // than the fallback is valid and returned.
    return bytes;
}

}  // namespace tolvane
