#pragma once
// The stored records of paired display devices and the registry file that holds them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tolvane {

struct FraymarkDisplayDevice {
    std::string id;
    std::string scope;
    std::string name;
    std::string platform;
    std::string appVersion;
    std::string tokenHash;  // SHA-256 of the bearer token; the token itself is never stored
    bool approved = false;
    std::int64_t createdAt = 0;
    std::int64_t lastSeenAt = 0;

    bool operator==(const FraymarkDisplayDevice&) const = default;
};

// Kept so that a removed device's token is answered "revoked" rather than "unknown".
struct FraymarkRevokedDevice {
    std::string id;
    std::string tokenHash;
    std::int64_t revokedAt = 0;

    bool operator==(const FraymarkRevokedDevice&) const = default;
};

struct FraymarkDisplayDeviceFile {
    std::int64_t version = 1;
    std::vector<FraymarkDisplayDevice> devices;
    std::vector<FraymarkRevokedDevice> revoked;

    // Every listed key is required with its exact type; further keys are ignored. Times must
    // be JSON integers in the signed 64-bit range.
    static std::optional<FraymarkDisplayDeviceFile> decode(std::string_view bytes);
    // Compact JSON; nothing when a value cannot be written.
    std::optional<std::string> encode() const;
};

}  // namespace tolvane
