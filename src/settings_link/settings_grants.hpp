#pragma once
// The pairing between Settings and this program: a one-time code for one Settings
// installation, exchanged for a long-lived grant token. The grant lives in
// "settings-grant.json" with only a digest of its token; every check reads the file again.
//
// One lock guards the pending pairing and every read, write and removal of the file, and is
// held for the whole of each operation. No code or token is ever logged or written.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "net/request_origin.hpp"

namespace tolvane {

struct FraymarkSettingsGrant {
    std::string settingsInstallationId;  // lower-case UUID
    std::string grantId;                 // lower-case UUID
    std::string tokenHash;               // 64 lower-case hexadecimal digits
    std::vector<std::string> operations;
    std::int64_t issuedAt = 0;  // seconds since 1970
    std::int64_t expiresAt = 0;

    bool operator==(const FraymarkSettingsGrant&) const = default;
};

struct FraymarkGrantExchange {
    enum class Outcome { granted, rejected, storageFailed };
    Outcome outcome = Outcome::rejected;
    // Set when granted; the token is handed out this once and never kept.
    std::string token;
    std::string grantId;
    std::string installation;
    std::vector<std::string> operations;
    std::int64_t expiresAt = 0;  // seconds since 1970
};

class FraymarkSettingsGrants {
  public:
    struct Revoke {
        enum class Outcome { removed, mismatch, failed };
        Outcome outcome = Outcome::failed;
        int count = 0;  // removed: 0 when no grant was stored, 1 when it was deleted
    };
    struct Pairing {
        std::string code;
        std::int64_t expiresMs = 0;  // milliseconds since 1970
    };

    static constexpr const char* fileName = "settings-grant.json";
    static constexpr std::int64_t lifetime = 7776000;  // seconds: 90 days
    static constexpr std::int64_t pairingMs = 300000;  // how long a pairing code works
    // The operations every grant carries.
    static const std::vector<std::string>& operations();
    // The main program's support folder.
    static std::filesystem::path defaultFolder();

    explicit FraymarkSettingsGrants(std::filesystem::path folder = defaultFolder(),
                                    WallClock now = wallMillis);

    // Starts a new pending pairing for the installation, replacing any earlier one.
    Pairing startPairing(const std::string& installation);
    FraymarkGrantExchange exchange(const std::string& installation, const std::string& code);
    // Whether the installation and the "Bearer" authorization match the stored, valid grant.
    bool authorize(std::string_view installation, std::optional<std::string_view> authorization);
    Revoke revoke(const std::string& installation);
    // The stored grant when it is valid.
    std::optional<FraymarkSettingsGrant> current();

    std::filesystem::path file() const { return folder_ / fileName; }

    // The grant that the bytes of a grant file hold, if it is well-formed and has not expired
    // at `nowMs`.
    static std::optional<FraymarkSettingsGrant> parseFile(std::string_view bytes,
                                                          std::int64_t nowMs);
    // The bytes of the grant file: sorted keys, no white space.
    static std::string fileBytes(const FraymarkSettingsGrant& grant);

    // True for an "/api/" or "/mobile/" request whose Host is not the program's own.
    static bool hostRefused(std::string_view path, const Headers& headers) {
        return RequestOrigin::hostRefused(path, headers);
    }

  private:
    // Both with the lock held. A file that is no grant (not a regular file, too large,
    // malformed or expired) is removed; one that could not be read is left for the next check.
    std::optional<FraymarkSettingsGrant> loadLocked();
    bool saveLocked(const FraymarkSettingsGrant& grant);
    bool fileExistsLocked() const;

    const std::filesystem::path folder_;
    const WallClock now_;

    std::mutex lock_;  // guards the three below and the file
    std::string pendingInstallation_;
    std::string pairingCode_;  // empty: no pairing pending
    std::int64_t pairingExpires_ = 0;
};

}  // namespace tolvane
