#pragma once
// The program's owner of its local data toward Settings: the dataset identifier, the summary
// of local data that the game master's window reports, pairing, the granted adapter
// operations and the reviewed local reset.
//
// Requests arrive on the server's queue; the reset timer runs on the timer thread. The lock
// guards only the owner's own fields: no hook, grant-store call or completion runs under it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/scheduler.hpp"
#include "net/handler.hpp"
#include "settings_link/settings_grants.hpp"

namespace tolvane {

class FraymarkSettingsOwner : public DeferredRoutes,
                              public std::enable_shared_from_this<FraymarkSettingsOwner> {
    struct Passkey {};

  public:
    // "pairedPhones", "sharedCharacters" and "displayDevices".
    using Counts = std::map<std::string, std::int64_t>;

    // What the owner reaches of the phone sessions and the encounter store; by default there
    // is nothing to count or clear.
    struct Hooks {
        // The phone host's counts of local data; changes nothing.
        std::function<Counts()> localResetSummary = [] { return Counts{}; };
        // Resets paired display devices and phone sessions; the counts from before, or
        // nothing when a step failed.
        std::function<std::optional<Counts>()> resetLocalData = [] {
            return std::optional<Counts>(Counts{});
        };
        // How many encounter commands are stored, of any status.
        std::function<std::int64_t()> encounterCount = [] { return std::int64_t{0}; };
        // Empties the encounter commands and their portraits and saves the empty list; the
        // number of commands deleted, or nothing when the save failed (memory stays empty).
        std::function<std::optional<std::int64_t>()> resetEncounters = [] {
            return std::optional<std::int64_t>(0);
        };
    };

    struct Options {
        std::filesystem::path folder = FraymarkSettingsGrants::defaultFolder();
        Hooks hooks;
        WallClock now = wallMillis;
        Schedule schedule = tolvane::schedule;
        // Reported by "status" only when it has the form N.N.N.
        std::string appVersion = buildVersion;
    };

    static const char* const buildVersion;
    static constexpr const char* datasetFileName = "settings-dataset-id";
    static constexpr std::int64_t freshMs = 5000;      // a report younger than this is current
    static constexpr std::int64_t previewMs = 300000;  // how long a reviewed preview holds
    static constexpr std::int64_t commitMs = 10000;    // how long a commit waits for the window
    // The largest bodies taken: the page's report of its local data (a few counts, a
    // fingerprint and whatever else it keeps there), and any other request, a few identifiers.
    static constexpr std::size_t reportBodyLimit = 64000;
    static constexpr std::size_t requestBodyLimit = 4096;

    static std::shared_ptr<FraymarkSettingsOwner> create(Options options);
    FraymarkSettingsOwner(Passkey, Options options);

    // Nothing when the request is not the owner's; status 0 when the answer comes later
    // through `later`, exactly once.
    std::optional<Answer> handle(const Request& request, DeferredCompletion later) override;
    // No LAN request is the owner's. A request that its head already refuses (another page,
    // a missing header, a grant that does not match) is answered without its body.
    std::optional<BodyLimit> bodyLimit(const Request& head) const override;

    // The game master's acknowledgement of the reset command `id`: true when it named the
    // current command and the local data was cleared.
    bool acknowledgeReset(const std::string& id);

    // The dataset identifier; empty while its file could not be read.
    std::string datasetId();
    // For tests: how many reviewed previews are held.
    std::size_t storedPreviews();

    // The first 32 hexadecimal digits of the digest of the summary's canonical JSON.
    static std::string revision(const Json& summary);
    // The identifier that the bytes of a dataset identifier file hold, as trimmed.
    static std::optional<std::string> readDatasetId(std::string_view bytes);
    // Whether the text is three groups of ASCII digits joined by dots.
    static bool releaseVersion(std::string_view text);
    // {"protocolVersion": 1, "outcome": "error", "error": {code, message, retryable}}.
    static Json envelope(std::string_view code, std::string_view message, bool retryable);

  private:
    struct Preview {
        std::string revision;
        std::int64_t expiresMs = 0;
    };
    // A stored summary never changes; readers share it.
    using Summary = std::shared_ptr<const Json>;
    // What the page posted, kept as text, and what the owner sets over it (the counts and the
    // report's integers). Settings asks for the summary far less often than the page reports,
    // so the text is read into a summary only when a request needs one.
    struct Report {
        std::string posted;
        Json set;
    };
    struct Snapshot {
        Summary summary;  // the empty object when there is none
        bool fresh = false;
        std::string revision;
        std::string datasetId;
    };

    // The identifier in its file, or a new one (written) when the file is missing or holds
    // none; nothing when the file could not be read.
    std::optional<std::string> settleDatasetId();
    // The identifier, settled first when a read error left it unknown; nothing while it is.
    std::optional<std::string> dataset();
    Answer localState(const std::string& body);
    Answer acknowledge(const Json& body);
    Answer automaticPairing(const Request& request, const Json& body);
    Answer exchange(const Request& request, const Json& body);
    Answer revoke(const Request& request, const Json& body);
    std::optional<Answer> adapterGate(const Request& request, const Json& body,
                                      const std::string& operation);
    Snapshot snapshot();
    Answer status(const Snapshot& snap);
    Answer inspect(const Snapshot& snap);
    Answer preview(const Snapshot& snap);
    Answer commit(const Json& body, const Snapshot& snap, DeferredCompletion later);
    void timerFired(const std::string& commandId);
    // Whether the parked commit's command is this one; the caller holds the lock.
    bool parkedIs(const std::string& commandId) const;

    const std::filesystem::path folder_;
    const Hooks hooks_;
    const WallClock now_;
    const Schedule schedule_;
    const std::string appVersion_;
    // Also asked from a request's head, which changes nothing the answer would not.
    mutable FraymarkSettingsGrants grants_;

    std::mutex lock_;                       // guards everything below
    std::string datasetId_;                 // empty until settled, then fixed
    std::shared_ptr<const Report> report_;  // none until the page reports
    Summary summary_;                       // report_ read into a summary, once a request needed it
    std::string summaryRevision_;           // the revision of summary_ once made; empty until then
    std::int64_t summaryAt_ = INT64_MIN;
    std::map<std::string, Preview> resetPreview_;
    std::optional<Json> resetCommand_;
    DeferredCompletion pendingCommit_;
    std::string pendingOperationId_;
    std::optional<Json> resetReceipt_;
};

}  // namespace tolvane
