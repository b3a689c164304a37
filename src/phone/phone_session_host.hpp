#pragma once
// The players' phones at the game master's table: pairing with the six-digit code on the host
// card, bearer tokens kept only as digests, the shared characters, and the two hooks through
// which the Settings program counts and resets the phone sessions with the display devices.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "display/display_random.hpp"
#include "net/handler.hpp"
#include "phone/phone_state.hpp"

namespace tolvane {

class NameOrder;

class PhoneSessionHost : public SyncRoutes, public std::enable_shared_from_this<PhoneSessionHost> {
  public:
    // What the host needs of the display host; both are called with the phone lock held.
    struct DisplayHooks {
        std::function<int()> localResetCount;
        // The number of devices before the reset, or nothing when the reset failed.
        std::function<std::optional<int>()> resetLocalData;
    };

    struct Options {
        std::filesystem::path folder;  // the support folder that holds the state file
        WallClock now = &wallMillis;
        FraymarkDisplayRandom random = FraymarkDisplayRandom::system();
        DisplayHooks display;
    };

    static constexpr std::string_view fileName = "mobile-session.json";
    static constexpr std::string_view service = "dunmarrow-fraymark-v1";
    static constexpr std::string_view appName = "Tolvane Fraymark";
    static constexpr int wrongCodesBeforeLockout = 5;
    static constexpr std::int64_t lockoutMs = 60000;
    static constexpr std::int64_t connectedWindowMs = 30000;
    static constexpr double staleAfterSeconds = 604800;
    static constexpr std::size_t playerNameLimit = 40;
    // A state file larger than this is not read (the host starts afresh).
    static constexpr std::size_t fileLimit = 256 * 1024 * 1024;

    static std::shared_ptr<PhoneSessionHost> create(Options options);
    ~PhoneSessionHost() override;

    // Every request under "/mobile/"; nothing for any other path.
    std::optional<Answer> handle(const Request& request) override;

    // {"pairedPhones", "sharedCharacters", "displayDevices"}; any thread.
    std::map<std::string, int> localResetSummary();
    // Resets the display devices, then the phone sessions; the counts from before the reset,
    // or nothing when either part failed. Any thread.
    std::optional<std::map<std::string, int>> resetLocalData();

    // The form in which the game master's window and the phones see a shared character.
    static Json publicCharacter(const PhoneCharacter& character);
    // The token of "authorization: Bearer <token>" (scheme in any case), as it was sent.
    static std::optional<std::string> bearerToken(const Headers& headers);

    // For tests: a copy of the persisted state.
    PhoneState state();

  private:
    explicit PhoneSessionHost(Options options);

    enum class Route {
        hostCard,
        info,
        pair,
        characters,
        unpair,
        notFound,
    };
    static Route routeOf(const Request& request);

    // All below: the caller holds mutex_.
    PhoneState freshState();
    std::map<std::string, int> countsLocked();
    bool save();
    Answer hostCard(std::int64_t now);
    Answer pair(const Json& body, std::int64_t now);
    Answer characterList(std::int64_t now);
    Answer unpair(const std::optional<std::string>& digest);
    void checkIn(const std::string& digest, std::int64_t now);
    bool connected(const std::string& digest, std::int64_t now) const;
    bool stale(const std::string& digest, std::int64_t now) const;

    const std::filesystem::path file_;
    const WallClock now_;
    const FraymarkDisplayRandom random_;
    const DisplayHooks display_;

    // Lock order: this, then the display host, then the sleep hold. Held for each whole
    // request, never while parsing a body.
    std::mutex mutex_;
    PhoneState state_;                              // guarded by mutex_
    int failedPairAttempts_ = 0;                    // guarded by mutex_
    std::optional<std::int64_t> pairLockedUntil_;   // guarded by mutex_; milliseconds
    std::map<std::string, std::int64_t> lastSeen_;  // guarded by mutex_; digest -> milliseconds
    std::unique_ptr<NameOrder> nameOrder_;          // guarded by mutex_
};

}  // namespace tolvane
