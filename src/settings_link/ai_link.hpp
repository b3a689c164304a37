#pragma once
// The program's client of the Settings program's AI broker on 127.0.0.1:3220: whether AI may be
// used now, the link token that Settings pushes, the announcement that makes the program known
// to Settings, and the six routes of the loopback server that drive all of it.
//
// Also where a request to the loopback server comes from: the program's own page, another
// program of the suite, or a page in some browser on this computer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "net/handler.hpp"
#include "net/request_origin.hpp"

namespace tolvane {

// Whether AI features may be used now, and what the game master's page shows about it.
struct FraymarkAIAccess {
    std::string state;  // "active", "disabled", "not-connected", "settings-unavailable"
    bool allowed = false;
    std::string label;
    std::string message;

    static const FraymarkAIAccess active;
    static const FraymarkAIAccess disabled;
    static const FraymarkAIAccess notConnected;
    static const FraymarkAIAccess settingsUnavailable;

    // What a status answer of Settings stands for.
    static FraymarkAIAccess normalize(bool configured, std::string_view access);

    // The object sent to the page.
    Json json() const;
    // The status with which a route refuses while this access holds.
    int httpStatus() const;

    bool operator==(const FraymarkAIAccess&) const = default;
};

class FraymarkAILink : public AsyncRoutes, public std::enable_shared_from_this<FraymarkAILink> {
  public:
    using AccessCompletion = std::function<void(FraymarkAIAccess)>;

    static constexpr const char* appId = "fraymark";
    static constexpr const char* defaultSettingsOrigin = "http://127.0.0.1:3220";

    // Route limits: request bodies in bytes as received, inputs in characters (grapheme
    // clusters), serialised broker bodies in bytes (they must stay below these).
    static constexpr std::size_t linkBodyLimit = 4096;
    static constexpr std::size_t tacticsBodyLimit = 64000;
    static constexpr std::size_t narrationBodyLimit = 16000;
    static constexpr std::size_t voiceBodyLimit = 701000;
    static constexpr std::size_t maxInputCharacters = 24000;
    static constexpr std::size_t narrationMaxInputCharacters = 4000;
    static constexpr std::size_t voiceMaxAudioCharacters = 700000;
    static constexpr std::size_t transcriptMaxCharacters = 500;
    static constexpr std::size_t textBrokerBytes = 200000;
    static constexpr std::size_t voiceBrokerBytes = 701000;
    // Replies read from Settings.
    static constexpr std::size_t statusReplyLimit = 64000;
    static constexpr std::size_t brokerReplyLimit = 4000000;
    // Time-outs and intervals, in milliseconds.
    static constexpr std::int64_t announceTimeout = 1500;
    static constexpr std::int64_t statusTimeout = 2000;
    static constexpr std::int64_t brokerTimeout = 90000;
    static constexpr std::int64_t cacheAge = 5000;
    static constexpr std::int64_t announceInterval = 30000;

    static constexpr const char* model = "tolvane-text";
    static constexpr const char* transcriptionModel = "tolvane-transcription";
    static constexpr int maxOutputTokens = 350;
    static constexpr int narrationMaxOutputTokens = 120;
    static const std::vector<std::string>& fields();
    static const std::set<std::string>& routes();
    static const std::string& instructions();
    static const std::string& narrationInstructions();
    static const Json& schema();
    static const Json& narrationSchema();

    // An empty transport means the program's shared HTTP client; `now` is wall-clock time.
    static std::shared_ptr<FraymarkAILink> create(
        std::string settingsOrigin = defaultSettingsOrigin, HttpTransport transport = nullptr,
        WallClock now = wallMillis);
    // Answers callers still waiting for a status check with `settingsUnavailable`.
    ~FraymarkAILink() override;
    FraymarkAILink(const FraymarkAILink&) = delete;
    FraymarkAILink& operator=(const FraymarkAILink&) = delete;

    bool linked() const;
    bool isDisabled() const;

    // Tells Settings that the program is running; returns at once, nothing is retried.
    void announce();

    // Completes exactly once with the access now: at once from the cache or the unlinked
    // states, else on an HTTP client thread when the one status check in flight ends.
    void access(AccessCompletion completion);

    // The first 16 lower-case hexadecimal digits of the token's SHA-256.
    static std::string fingerprint(std::string_view token);

    // The six routes, LAN requests included (they are refused).
    bool handles(std::string_view path) const override;
    // A refusal of the head takes no body; a request the head allows, at most its limit.
    std::optional<BodyLimit> bodyLimit(const Request& head) const override;
    void handle(const Request& request, Completion done) override;

    // "tsa1." and at least 40 characters of the URL-safe Base64 alphabet, nothing else.
    static bool validToken(std::string_view token);
    // Standard Base64 of a length divisible by four, with at most two "=" at the end.
    static bool validBase64(std::string_view text);
    // Control and format characters become spaces; trimmed; at most 500 characters.
    static std::string cleanTranscript(std::string_view text);

    static Json brokerBody(std::string input);
    static Json narrationBrokerBody(std::string input);
    static Json transcriptionBrokerBody(std::string audio);

    // Where a request comes from: the road's rules, under the names the link answers by.
    static const std::set<std::string>& ownHosts() { return RequestOrigin::ownHosts(); }
    static const std::set<std::string>& ownOrigins() { return RequestOrigin::ownOrigins(); }
    static bool pageRequest(const Headers& headers, bool post) {
        return RequestOrigin::pageRequest(headers, post);
    }

  private:
    using Success = std::function<Answer(const Json& result)>;

    FraymarkAILink(std::string settingsOrigin, HttpTransport transport, WallClock now);

    // The 30-second throttle of announcements; the caller holds the lock.
    bool claimAnnounceLocked(const std::unique_lock<std::mutex>& held);
    void finishCheck(const std::string& checkedToken, const HttpReply& reply);

    Answer linkQuery(const Request& request);
    Answer linkChange(const Request& request);
    void aiRequest(const Request& request, Completion done);
    void tactics(std::string input, Completion done);
    // The token as it is now, then the broker; refused at once when not linked. The body
    // comes written, with "/" unescaped.
    void relay(std::string body, std::size_t maxBytes, std::string tooLarge, Completion done,
               Success success);
    static Answer resultAnswer(const Json& result);
    void broker(std::string body, std::size_t maxBytes, std::string tooLarge, std::string token,
                Completion done, Success success);
    void brokerAnswered(const FraymarkAIAccess& access, const std::string& token,
                        const HttpReply& reply, const Completion& done, const Success& success);

    static Answer locked(const FraymarkAIAccess& access);

    struct Cached {
        std::int64_t at;
        FraymarkAIAccess value;
    };

    mutable std::mutex lock_;
    std::string token_;                         // guarded by lock_; empty: not linked
    bool disabled_ = false;                     // guarded by lock_
    std::optional<std::int64_t> lastAnnounce_;  // guarded by lock_
    std::optional<Cached> cached_;              // guarded by lock_
    bool checking_ = false;                     // guarded by lock_
    std::vector<AccessCompletion> waiters_;     // guarded by lock_, in call order
    const std::string settingsOrigin_;
    const HttpTransport transport_;
    const WallClock now_;
};

}  // namespace tolvane
