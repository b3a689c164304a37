#pragma once
// The display host's compiled-in constants, route tables and stateless helpers: clock,
// digests, hexadecimal, host-name trimming and the atomic file write.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"

namespace tolvane {

struct FraymarkDisplayHostBase {
    static constexpr std::uint16_t port = 8768;
    static constexpr std::string_view bonjourType = "_tolvane-display._tcp";
    static constexpr std::string_view scope = "fraymark.player-view";
    static constexpr std::string_view appName = "Tolvane Fraymark";
    static constexpr std::string_view deviceFileName = "display-devices.json";
    static constexpr std::string_view settingsFileName = "display-settings.json";
    static constexpr std::int64_t inviteLifetimeMs = 600000;
    static constexpr int wrongCodesClose = 20;
    static constexpr int claimsPerPeerPerMinute = 10;
    static constexpr int deviceLimit = 12;
    static constexpr std::int64_t idleLimitMs = 2592000000;
    static constexpr std::int64_t revokedKeepMs = 2592000000;
    static constexpr int revokedMax = 64;
    static constexpr std::int64_t connectedWindowMs = 10000;
    static constexpr std::int64_t lastSeenWriteIntervalMs = 60000;

    // "METHOD /path" to the largest body the route accepts.
    static const std::map<std::string, std::size_t>& deviceRoutes();
    // Route keys served without the protocol-version header.
    static const std::set<std::string>& unversioned();
    // Paths of the game master's device administration on the loopback server.
    static const std::set<std::string>& gmRoutes();

    static std::int64_t nowMs();
    static crypto::Digest hash(std::string_view text);
    static std::string hex(const crypto::Digest& bytes);
    static bool lowerHex(std::string_view text, std::size_t count);
    static std::optional<crypto::Digest> unhex(std::string_view text);
    // Both must be 32 bytes; every byte pair is combined, with no early exit.
    static bool same(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);
    static bool same(const crypto::Digest& a, const crypto::Digest& b);
    // The longest prefix of whole scalars that fits 63 UTF-8 bytes.
    static std::string trimmedHostName(std::string_view name);
    // Replaces the file whole through a 0600 temporary file in the same folder; true on
    // success, and on failure the old file stays and the temporary file is gone.
    static bool writeAtomically(std::string_view data, const std::filesystem::path& file);

    // now - then, saturated to the signed 64-bit range: stored times come from a file that can
    // be edited by hand, and the sign of the result stays right when it overflows.
    static std::int64_t elapsed(std::int64_t now, std::int64_t then);
};

}  // namespace tolvane
