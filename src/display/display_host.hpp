#pragma once
// The host of paired player-display devices: the registry, the invite and claim throttle, the
// device routes behind the display listener, the game master's routes on the loopback server,
// the player view and the on/off switch of device sharing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "display/display_listener.hpp"
#include "display/display_random.hpp"
#include "display/display_registry.hpp"
#include "display/player_view_host.hpp"
#include "net/device_guard.hpp"
#include "net/handler.hpp"
#include "net/service_advertiser.hpp"

namespace tolvane {

class FraymarkDisplayHost : public SelfWritingRoutes,
                            public std::enable_shared_from_this<FraymarkDisplayHost> {
  public:
    static constexpr std::uint16_t port = 8768;
    static constexpr std::string_view bonjourType = "_tolvane-display._tcp";
    static constexpr std::string_view scope = "fraymark.player-view";
    static constexpr std::string_view appName = "Tolvane Fraymark";
    static constexpr std::string_view deviceFileName = FraymarkDisplayRegistry::fileName;
    static constexpr std::string_view settingsFileName = "display-settings.json";
    static constexpr std::int64_t inviteLifetimeMs = 600000;
    static constexpr int wrongCodesClose = 20;
    static constexpr int claimsPerPeerPerMinute = 10;
    static constexpr int deviceLimit = 12;
    static constexpr std::int64_t idleLimitMs = FraymarkDisplayRegistry::idleLimitMs;
    static constexpr std::int64_t revokedKeepMs = FraymarkDisplayRegistry::revokedKeepMs;
    static constexpr int revokedMax = FraymarkDisplayRegistry::revokedMax;
    static constexpr std::int64_t connectedWindowMs = 10000;
    static constexpr std::int64_t lastSeenWriteIntervalMs = 60000;

    // "METHOD /path" to the largest body the route accepts.
    static const std::map<std::string, std::size_t>& deviceRoutes();
    // Route keys served without the protocol-version header.
    static const std::set<std::string>& unversioned();
    // Paths of the game master's device administration on the loopback server.
    static const std::set<std::string>& gmRoutes();

    // Milliseconds since 1970, rounded to the nearest.
    static std::int64_t nowMs();
    // The longest prefix of whole scalars that fits 63 UTF-8 bytes (a DNS-SD label).
    static std::string trimmedHostName(std::string_view name);

    // Starts and stops the display listener. The completion of `start` may run at once on the
    // calling thread or later on the listener's queue.
    struct Listener {
        std::function<void(std::function<void(bool)>)> start;
        std::function<void()> stop;
    };

    // What the host needs of the idle-sleep hold.
    struct SleepHold {
        std::function<void()> deviceSeen;  // called with the host lock held
        std::function<void()> stop;        // called without it
    };

    struct Options {
        std::filesystem::path folder;
        WallClock now = &FraymarkDisplayHost::nowMs;
        FraymarkDisplayRandom random = FraymarkDisplayRandom::system();
        std::function<std::string()> hostName;
        std::function<std::vector<std::string>()> addresses;
        std::function<FraymarkDeviceGuard::IPv6List()> localIPv6 =
            &FraymarkDeviceGuard::localIPv6Addresses;
        Listener listener;
        SleepHold sleepHold;
    };

    // Most peers the claim throttle remembers at once; the oldest window goes first.
    static constexpr std::size_t claimWindowsMax = 1024;

    static std::shared_ptr<FraymarkDisplayHost> create(Options options);

    // The process-wide host, built on first use.
    static std::shared_ptr<FraymarkDisplayHost> shared();
    // Announces the display listener of the process-wide host while it listens; set by the
    // program before the server starts (tests never announce anything).
    static void useAdvertiser(std::shared_ptr<ServiceAdvertiser> advertiser);

    // Turns sharing on when the saved setting says so; returns at once.
    void startIfSaved();
    // Turns sharing off for this run and ends the sleep hold; the saved setting stays.
    void shutdown();
    int localResetCount();
    // The number of devices that were paired, or nothing when a file could not be deleted.
    std::optional<int> resetLocalData();

    // The loopback server's route slot.
    bool handlesLoopback(std::string_view path) const override;
    void respondLoopback(const Request& request, Reply reply) override;
    // On the LAN listener every answer of the host's paths is a refusal that reads no body; on
    // loopback so is every refusal of the head, and a route takes at most its limit.
    std::optional<BodyLimit> bodyLimit(const Request& head) const override;
    // The largest body of a game master's device route (a switch, an id, a name).
    static constexpr std::size_t gmRouteBodyBytes = 4096;

    // The answer to all the bytes received so far from a device: nothing while the request is
    // incomplete.
    std::optional<std::string> handleDevice(const std::optional<std::string>& peer,
                                            std::string_view data);
    // The display listener's entry, one per connection: given each chunk as it arrives,
    // nothing while the request is incomplete (but a word to send the body once a head that
    // waits for it is taken), else the answer, marked early when it is a refusal that may
    // come before the device has sent everything. The host's addresses are the ones gathered
    // for the peer at acceptance; the parse resumes where the last chunk ended. Answers
    // nothing once the host is gone.
    using DeviceFeed = FraymarkDisplayListener::Feed;
    static DeviceFeed deviceConnection(const std::weak_ptr<FraymarkDisplayHost>& host,
                                       const std::optional<std::string>& peer,
                                       const FraymarkDeviceGuard::IPv6List& hostAddresses);

    // The largest body that a loopback request with this head may carry, with the route's
    // answer to a larger one; 0 when the head is refused whatever the body.
    static BodyLimit gmBodyLimit(const std::string& method, const std::string& path,
                                 const Headers& headers, bool local);
    // The game master's routes; `reply` runs exactly once, perhaps later on another thread.
    void handleLoopback(const std::string& method, const std::string& path, const Headers& headers,
                        const std::string& body, bool local, Reply reply);

    // The display host's own error answer: {"code", "error"}.
    static Json errorBody(std::string_view code, std::string_view error);
    static bool validAppVersion(std::string_view text);
    // The computer's private IPv4 addresses, shown to the game master.
    static std::vector<std::string> privateAddresses();

    // For tests: a consistent copy of the state under the lock.
    struct Snapshot {
        std::vector<FraymarkDisplayDevice> devices;
        std::vector<FraymarkRevokedDevice> revoked;
        bool storageBroken = false;
        bool listening = false;
        bool starting = false;
        bool inviteOpen = false;
        int inviteWrong = 0;
        std::size_t claimWindows = 0;
        std::int64_t lastSeenFlush = 0;
    };
    Snapshot snapshot();

  private:
    explicit FraymarkDisplayHost(Options options);

    struct Invite {
        crypto::Digest codeHash{};
        std::int64_t expiresAt = 0;
        int wrong = 0;
    };
    struct ClaimWindow {
        std::int64_t start = 0;
        int count = 0;
    };
    // Either the position of the authenticated device or a refusal.
    struct Auth {
        std::optional<std::size_t> index;
        int status = 0;
        Json body;
    };
    using Result = std::pair<int, Json>;

    // All below: the caller holds mutex_.
    Json infoBody();
    Result claim(const Json& body, const std::string& peer);
    Auth authenticate(const std::optional<std::string>& header);
    void markSeen(std::size_t index);
    Json listBody();
    Json publicDevice(const FraymarkDisplayDevice& device) const;
    Result gmRoute(const std::string& path, const Json& object);
    // The answer to a parse's verdict; nothing while it is incomplete.
    std::optional<std::string> answerDevice(const std::optional<std::string>& peer,
                                            FraymarkDeviceGuard::Outcome outcome);
    bool revokeLocked(std::vector<std::size_t> indices);
    void writeSetting(bool listening);
    int devicesOfScope() const;

    static Json sessionBody(const FraymarkDisplayDevice& device);
    void setListening(bool enabled, Reply reply);
    // Begins a start of the listener; `reply` is set when a game master's request asked for it.
    void beginStart(Reply reply);
    // Marks a start in flight as no longer wanted; its listener is stopped when it reports.
    void cancelStartLocked();

    const std::filesystem::path folder_;
    const WallClock now_;
    const FraymarkDisplayRandom random_;
    const std::function<std::string()> hostName_;
    const std::function<std::vector<std::string>()> addresses_;
    const std::function<FraymarkDeviceGuard::IPv6List()> localIPv6_;
    const Listener listener_;
    const SleepHold sleepHold_;

    // Lock order: phone session host, then this, then the sleep hold. Never held while a
    // listener hook runs or the sleep hold is stopped.
    std::mutex mutex_;
    FraymarkPlayerViewHost view_;       // guarded by mutex_
    FraymarkDisplayRegistry registry_;  // guarded by mutex_
    bool listening_ = false;            // guarded by mutex_
    bool starting_ = false;             // guarded by mutex_
    bool startCancelled_ = false;       // guarded by mutex_
    bool saveOnStart_ = false;          // a start the game master wants again; guarded by mutex_
    std::optional<Invite> invite_;      // guarded by mutex_
    std::map<std::string, ClaimWindow> claimWindows_;  // guarded by mutex_
};

}  // namespace tolvane
