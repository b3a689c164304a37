/*
 * Serves the owner side of the Settings protocol on the loopback server. The pairing routes hand
 * Settings a code and then a grant token through FraymarkSettingsGrants. Once the grant, the
 * dataset identifier and the protocol headers match, the adapter routes report status, inspect
 * counts, prepare a reset preview and commit a reset. The program's own page posts a report to
 * /api/local-state, from which snapshot builds a summary on demand and hashes it into a revision;
 * the page also polls /api/local-reset for a parked commit and confirms it through the ack route.
 * A commit is answered later, by acknowledgeReset after the hooks clear the data or by timerFired
 * once commitMs has passed, and lock_ guards the report, the previews, the parked commit and the
 * receipt that these steps share.
 */
#include "settings_link/settings_owner.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/iso8601.hpp"
#include "core/json_scanner.hpp"
#include "core/log.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "net/request_origin.hpp"

#ifndef TOLVANE_APP_VERSION
#define TOLVANE_APP_VERSION ""
#endif

namespace tolvane {

// The build's version text, empty unless the build defines TOLVANE_APP_VERSION.
const char* const FraymarkSettingsOwner::buildVersion = TOLVANE_APP_VERSION;

namespace {

// The dataset file holds one UUID with optional white space around it; 4096 bytes is far more than
// that needs.
constexpr std::size_t datasetFileLimit = 4096;

// Sent as the description of every reset preview.
const char* const resetDescription =
    "This deletes everything you added to Fraymark: the roster and turn order, the combat log, "
    "quick actions, saved statistics, AI preferences and the other window preferences, paired "
    "phones and display devices, the character cache and encounter handoffs from Ostrel. "
    "Afterwards Fraymark is as it was when installed. Fraymark has no backups in Settings. The "
    "connection to Settings is kept.";

// Every refusal uses the protocol's error envelope with the given status; retryable tells Settings
// whether the same request may succeed later.
Answer fail(int status, std::string_view code, std::string_view message, bool retryable) {
    return {status, FraymarkSettingsOwner::envelope(code, message, retryable)};
}

Answer notFound() {
    return fail(404, "not-found", "Not found.", false);
}

// A pairing that cannot be kept: the grant was not saved, or the dataset identifier could not
// be read.
Answer storageUnavailable() {
    return fail(503, "storage-full", "Fraymark could not save its Settings connection.", true);
}

std::optional<std::string_view> header(const Request& request, const char* name) {
    auto found = request.headers.find(name);
    if (found == request.headers.end()) return std::nullopt;
    return std::string_view(found->second);
}

// A missing header never equals a value, because comparing an empty optional with a string_view is
// false.
bool headerIs(const Request& request, const char* name, std::string_view value) {
    return header(request, name) == value;
}

// A page of another origin in some browser: its "origin" is not the program's own page, or
// the browser says the request crosses sites. Tools and the suite's programs send neither.
bool foreignPage(const Headers& headers) {
    // The origin is lower-cased before the lookup, so an origin that differs from the program's
    // own only in letter case still counts as its own.
    if (auto origin = headers.find("origin");
        origin != headers.end() &&
        RequestOrigin::ownOrigins().count(text::asciiLower(origin->second)) == 0) {
        return true;
    }
    if (auto site = headers.find("sec-fetch-site"); site != headers.end()) {
        const std::string value = text::asciiLower(site->second);
        // "same-origin" and "none" pass, and so does a request that carries neither header.
        return value == "cross-site" || value == "same-site";
    }
    return false;
}

// A count the hooks did not report reads as 0.
std::int64_t countOf(const FraymarkSettingsOwner::Counts& counts, const char* key) {
    auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

// An integer count of the summary, 0 when it is missing or not one.
std::int64_t summaryCount(const Json& summary, const char* key) {
    return json::integer(summary, key).value_or(0);
}

// A one-entry map from status to body, the form a parked completion takes.
std::map<int, Json> resetNotCompleted() {
    return {{503, FraymarkSettingsOwner::envelope(
                      "storage-full",
                      "Fraymark could not clear its local player or encounter data.", true)}};
}

// A commit taken from its place is answered exactly once: with its outcome, or, when what runs
// in between throws, as a reset that could not be completed.
class ClaimedCommit {
  public:
    explicit ClaimedCommit(DeferredRoutes::DeferredCompletion pending)
        : pending_(std::move(pending)) {}
    // Reached with pending_ still set only when answer was never called, for example when a hook
    // throws. A failure while answering is logged and swallowed, because a destructor must not
    // throw.
    ~ClaimedCommit() {
        if (!pending_) return;
        try {
            answer(resetNotCompleted());
        } catch (...) {
            log::failed("[Fraymark] answering a reset commit");
        }
    }
    ClaimedCommit(const ClaimedCommit&) = delete;
    ClaimedCommit& operator=(const ClaimedCommit&) = delete;

    void answer(std::map<int, Json> outcome) {
        // exchange empties pending_ before the call, so a second answer, or the destructor
        // afterwards, does nothing.
        if (auto pending = std::exchange(pending_, nullptr)) pending(std::move(outcome));
    }
    // Answers that the reset failed; false, the acknowledgement's outcome.
    bool failed() {
        answer(resetNotCompleted());
        return false;
    }

  private:
    DeferredRoutes::DeferredCompletion pending_;
};

// The summary that stands after a reset, with every count at zero; the receipt carries its
// revision.
Json zeroSummary() {
    return {{"displayDevices", 0},
            {"roster", 0},
            {"order", 0},
            {"localStorageKeys", 0},
            {"localStorageCharacters", 0},
            {"generatedAudio", 0},
            {"fingerprint", std::string(64, '0')},
            {"pairedPhones", 0},
            {"phoneCharacters", 0},
            {"encounterReceipts", 0}};
}

}  // namespace

Json FraymarkSettingsOwner::envelope(std::string_view code, std::string_view message,
                                     bool retryable) {
    return {{"protocolVersion", 1},
            {"outcome", "error"},
            {"error", {{"code", code}, {"message", message}, {"retryable", retryable}}}};
}

std::string FraymarkSettingsOwner::revision(const Json& summary) {
    // A summary that cannot be written hashes as empty input.
    return crypto::sha256Hex(json::canonical(summary)).substr(0, 32);
}

std::optional<std::string> FraymarkSettingsOwner::readDatasetId(std::string_view bytes) {
    if (!text::isValidUtf8(bytes)) return std::nullopt;
    // Spaces and newlines around the identifier are allowed, so a file ending in a newline still
    // reads; any letter case that uuid::valid accepts is kept as it is.
    std::string_view trimmed = text::trimSpacesAndNewlines(bytes);
    if (!uuid::valid(trimmed)) return std::nullopt;
    return std::string(trimmed);
}

bool FraymarkSettingsOwner::releaseVersion(std::string_view text) {
    int dots = 0;
    bool digitBefore = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digitBefore = true;
        } else if (c == '.' && digitBefore && dots < 2) {
            ++dots;
            digitBefore = false;
        } else {
            return false;
        }
    }
    return dots == 2 && digitBefore;
}

std::shared_ptr<FraymarkSettingsOwner> FraymarkSettingsOwner::create(Options options) {
    // Made through make_shared, so that weak_from_this in commit yields a pointer the timer can
    // lock.
    return std::make_shared<FraymarkSettingsOwner>(Passkey{}, std::move(options));
}

FraymarkSettingsOwner::FraymarkSettingsOwner(Passkey, Options options)
    : folder_(std::move(options.folder)),
      hooks_(std::move(options.hooks)),
      now_(std::move(options.now)),
      schedule_(std::move(options.schedule)),
      appVersion_(std::move(options.appVersion)),
      grants_(folder_, now_) {
    files::ensureFolder(folder_);
    // After a passing read error, datasetId_ stays empty and dataset() settles it at the next
    // request that needs it.
    if (auto id = settleDatasetId()) datasetId_ = std::move(*id);
}

std::string FraymarkSettingsOwner::datasetId() {
    std::lock_guard guard(lock_);
    return datasetId_;
}

// Expired previews stay in the count until the next preview prunes them.
std::size_t FraymarkSettingsOwner::storedPreviews() {
    std::lock_guard guard(lock_);
    return resetPreview_.size();
}

std::optional<std::string> FraymarkSettingsOwner::settleDatasetId() {
    const auto file = folder_ / datasetFileName;
    // Leftover temporaries of an interrupted write are cleared before the file is read.
    files::removeStaleTemporaries(file);
    auto read = files::readRegularFile(file, datasetFileLimit);
    // A file that reads but holds no valid identifier falls through to a new identifier, and so
    // does any read error other than failed, such as a file that is too large or not regular.
    if (read.bytes) {
        if (auto id = readDatasetId(*read.bytes)) return *id;
    } else if (read.error == files::ReadError::failed) {
        // A passing error (out of descriptors, an I/O error) must not give the data a new
        // identity: the file is read again at the next request that needs it.
        return std::nullopt;
    }
    // A failed write is ignored: the identifier holds for this run.
    std::string id = uuid::randomLower();
    files::atomicWrite(file, id);
    return id;
}

std::optional<std::string> FraymarkSettingsOwner::dataset() {
    {
        std::lock_guard guard(lock_);
        // The settled identifier is returned under the lock; a new one is settled outside it,
        // because settling reads and may write the file.
        if (!datasetId_.empty()) return datasetId_;
    }
    auto settled = settleDatasetId();
    if (!settled) return std::nullopt;
    std::lock_guard guard(lock_);
    // Requests come one at a time on the server's queue; the first settled value stays.
    if (datasetId_.empty()) datasetId_ = std::move(*settled);
    return datasetId_;
}

std::optional<BodyLimit> FraymarkSettingsOwner::bodyLimit(const Request& head) const {
    // Requests that are not local are left to the other handlers, as handle does.
    if (!head.local) return std::nullopt;
    // A request with a foreign Host gets no body, and handle answers it 404.
    if (FraymarkSettingsGrants::hostRefused(head.path, head.headers)) return 0;
    const std::string& method = head.method;
    const std::string& path = head.path;
    const bool report = method == "POST" && path == "/api/local-state";
    const bool ack = method == "POST" && path == "/api/local-reset/ack";
    // The reset poll is a GET and takes no body.
    if (method == "GET" && path == "/api/local-reset") return 0;
    // Paths outside the owner's routes are left to the other handlers.
    if (!report && !ack && !text::startsWith(path, "/api/settings/")) return std::nullopt;
    // The same checks of the head as the answer makes; a failed one refuses any body.
    auto takes = [](bool allowed, std::size_t limit) -> std::size_t { return allowed ? limit : 0; };
    if (report || ack) {
        // Reports may be up to reportBodyLimit and acknowledgements up to requestBodyLimit, but
        // only from a request that foreignPage lets through.
        return takes(!foreignPage(head.headers), report ? reportBodyLimit : requestBodyLimit);
    }
    const bool protocol = headerIs(head, "x-tolvane-settings-protocol", "1");
    const bool installation = header(head, "x-tolvane-settings-installation").has_value();
    // Only POST carries a body on the settings paths; a GET gets none, and handle answers it 404.
    if (method != "POST") return 0;
    if (path == "/api/settings/pairing/automatic" ||
        path == "/api/settings/pairing/revoke-settings")
        return takes(protocol && installation, requestBodyLimit);
    // The exchange reads its body before the installation header: the body decides first.
    if (path == "/api/settings/pairing/exchange") return requestBodyLimit;
    constexpr std::string_view adapterPrefix = "/api/settings/adapter/";
    if (!text::startsWith(path, adapterPrefix)) return 0;
    const auto& operations = FraymarkSettingsGrants::operations();
    // The same grant check that adapterGate makes, except for the body's protocolVersion and
    // datasetId, which cannot be read yet. A refused head gets no body, and the request is then
    // refused in handle.
    const bool granted =
        protocol && headerIs(head, "x-tolvane-settings-grant-type", "settings-admin") &&
        std::find(operations.begin(), operations.end(), path.substr(adapterPrefix.size())) !=
            operations.end() &&
        grants_.authorize(header(head, "x-tolvane-settings-installation").value_or(""),
                          header(head, "authorization"));
    return takes(granted, requestBodyLimit);
}

std::optional<Answer> FraymarkSettingsOwner::handle(const Request& request,
                                                    DeferredCompletion later) {
    if (!request.local) return std::nullopt;
    // 404 rather than a specific refusal, so a foreign Host learns nothing about the owner's
    // routes.
    if (FraymarkSettingsGrants::hostRefused(request.path, request.headers)) return notFound();

    const std::string& method = request.method;
    const std::string& path = request.path;
    const bool report = method == "POST" && path == "/api/local-state";
    const bool poll = method == "GET" && path == "/api/local-reset";
    const bool ack = method == "POST" && path == "/api/local-reset/ack";
    constexpr std::string_view settingsPrefix = "/api/settings/";
    // nullopt passes the request on to the next handler; everything on the owner's own paths is
    // answered here.
    if (!report && !poll && !ack && !text::startsWith(path, settingsPrefix)) return std::nullopt;

    // Only the program's own page may report what the review shows or confirm a reset.
    if ((report || ack) && foreignPage(request.headers)) return notFound();

    if (poll) {
        std::lock_guard guard(lock_);
        // The page polls for the parked reset command; the value is null when no commit is parked.
        return Answer{200, {{"command", resetCommand_.value_or(Json())}}};
    }

    // The report's raw text goes to localState, which checks it itself.
    if (report) return localState(request.body);
    // The body is read only for the owner's own paths: anything but an object is empty.
    Json body = request.body.empty() ? Json::object()
                                     : json::parseObject(request.body).value_or(Json::object());
    // A body that is not a JSON object has already become {}, so its fields read as missing and
    // each route refuses it.
    if (ack) return acknowledge(body);
    if (method == "POST") {
        if (path == "/api/settings/pairing/automatic") return automaticPairing(request, body);
        if (path == "/api/settings/pairing/exchange") return exchange(request, body);
        if (path == "/api/settings/pairing/revoke-settings") return revoke(request, body);
    }
    constexpr std::string_view adapterPrefix = "/api/settings/adapter/";
    // A GET, or an unknown path under /api/settings/, answers 404.
    if (method != "POST" || !text::startsWith(path, adapterPrefix)) return notFound();
    const std::string operation = path.substr(adapterPrefix.size());
    // adapterGate returns nullopt when the request is granted, and a 403 answer otherwise.
    if (auto refused = adapterGate(request, body, operation)) return refused;

    // One snapshot per request, so each route works on a single summary, revision and dataset
    // identifier.
    const Snapshot snap = snapshot();
    if (operation == "status") return status(snap);
    if (operation == "inspect") return inspect(snap);
    if (operation == "reset-preview") return preview(snap);
    // Only reset-commit reaches this line, since adapterGate lets through no operation outside the
    // four in the grant list.
    return commit(body, snap, std::move(later));
}

Answer FraymarkSettingsOwner::localState(const std::string& body) {
    // Checked whole now, read into a summary only when Settings asks; the last of a repeated
    // key counts, as when the body is read.
    std::string_view fingerprintText, rosterText, orderText;
    // objectMembers hands over each member's raw text and returns false when the body is not a
    // JSON object.
    const bool object =
        JsonScanner::objectMembers(body, [&](std::string_view key, std::string_view value) {
            if (key == "fingerprint") fingerprintText = value;
            if (key == "roster") rosterText = value;
            if (key == "order") orderText = value;
        });
    // Text that is missing or does not parse reads as null and fails the checks below.
    auto read = [](std::string_view text) { return json::parse(text).value_or(Json()); };
    auto fingerprint = json::string(read(fingerprintText));
    auto roster = json::integer(read(rosterText));
    auto order = json::integer(read(orderText));
    // roster and order must be integers and fingerprint 64 lower-case hexadecimal digits; no other
    // posted key is checked.
    if (!object || !fingerprint || fingerprint->size() != 64 || !text::allLowerHex(*fingerprint) ||
        !roster || !order) {
        return fail(400, "invalid-input", "Fraymark local state is invalid.", false);
    }
    // Every posted key is kept as it came, under what the owner sets.
    const Counts counts = hooks_.localResetSummary();
    // posted keeps the raw body, and set holds the values that override keys of the same name when
    // snapshot builds the summary. The hook counts are taken now, at report time, not when
    // Settings asks.
    auto stored = std::make_shared<const Report>(
        Report{body,
               {{"roster", *roster},
                {"order", *order},
                {"pairedPhones", countOf(counts, "pairedPhones")},
                {"phoneCharacters", countOf(counts, "sharedCharacters")},
                {"displayDevices", countOf(counts, "displayDevices")},
                {"encounterReceipts", hooks_.encounterCount()}}});
    Summary old;
    {
        std::lock_guard guard(lock_);
        report_.swap(stored);  // the old report and summary are freed after the lock
        // Dropping the cached summary and revision makes the next snapshot build them from this
        // report; summaryAt_ starts its freshness window again.
        summary_.swap(old);
        summaryRevision_.clear();
        summaryAt_ = now_();
    }
    return {200, {{"accepted", true}}};
}

Answer FraymarkSettingsOwner::automaticPairing(const Request& request, const Json& body) {
    auto refuse = [] {
        return fail(400, "invalid-input",
                    "Fraymark only permits its reviewed local reset operations.", false);
    };
    if (!headerIs(request, "x-tolvane-settings-protocol", "1")) return refuse();
    const auto& wanted = FraymarkSettingsGrants::operations();
    const Json* operations = json::member(body, "operations");
    // Exactly the four operations, in any order: a duplicate takes up one of the four places and
    // leaves an operation missing, so the set comparison below fails.
    if (!operations || !operations->is_array() || operations->size() != wanted.size()) {
        return refuse();
    }
    std::set<std::string> asked;
    for (const Json& operation : *operations) {
        if (!operation.is_string()) return refuse();
        asked.insert(operation.get<std::string>());
    }
    if (asked != std::set<std::string>(wanted.begin(), wanted.end())) return refuse();
    // Only the lower-case form: the grant file keeps nothing else, so another case would be
    // granted now and lost at its first use.
    auto installation = json::string(body, "settingsInstallationId");
    if (!installation || !uuid::validLower(*installation)) return refuse();
    // The body's installation must equal the header exactly, letter case included.
    if (header(request, "x-tolvane-settings-installation") != *installation) return refuse();
    auto dataset = this->dataset();
    // Settled before a code is made, so no pairing starts while the dataset identifier is unknown.
    if (!dataset) return storageUnavailable();

    // Replaces any earlier pending code, including one made for another installation.
    auto pairing = grants_.startPairing(*installation);
    // expiresAt is written floored to whole seconds; the code itself stays valid until its exact
    // millisecond.
    return {200,
            {{"protocolVersion", 1},
             {"appId", "fraymark"},
             {"datasetId", *dataset},
             {"code", pairing.code},
             {"operations", wanted},
             {"expiresAt", iso8601::write(iso8601::floorSeconds(pairing.expiresMs))}}};
}

Answer FraymarkSettingsOwner::exchange(const Request& request, const Json& body) {
    auto installation = json::string(body, "settingsInstallationId");
    auto code = json::string(body, "code");
    if (json::integer(body, "protocolVersion") != 1 || !installation || !code) {
        return fail(400, "invalid-input", "Settings pairing is invalid.", false);
    }
    auto refused = [] {
        return fail(403, "unauthorized", "The Fraymark pairing code expired or was already used.",
                    false);
    };
    // A header that does not match gets the same refusal as a bad code, so the answer does not
    // show which check failed.
    if (header(request, "x-tolvane-settings-installation") != *installation) return refused();
    // Settled before the code is spent, so that the code still works after a failed read.
    auto dataset = this->dataset();
    if (!dataset) return storageUnavailable();
    auto result = grants_.exchange(*installation, *code);
    switch (result.outcome) {
        case FraymarkGrantExchange::Outcome::rejected:
            return refused();
        case FraymarkGrantExchange::Outcome::storageFailed:
            return storageUnavailable();
        case FraymarkGrantExchange::Outcome::granted:
            break;
    }
    // The token appears only in this answer; the grant file keeps its digest alone.
    return {200,
            {{"protocolVersion", 1},
             {"appId", "fraymark"},
             {"datasetId", *dataset},
             {"grantType", "settings-admin"},
             {"grantId", result.grantId},
             {"token", result.token},
             {"settingsInstallationId", result.installation},
             {"operations", result.operations},
             {"expiresAt", iso8601::write(result.expiresAt)}}};
}

Answer FraymarkSettingsOwner::revoke(const Request& request, const Json& body) {
    auto refused = [] {
        return fail(403, "unauthorized",
                    "The Fraymark Settings connection does not match this installation.", false);
    };
    auto installation = json::string(body, "settingsInstallationId");
    // The protocol header, a readable UUID and an installation header equal to the body's are all
    // required before the grant file is touched.
    if (!headerIs(request, "x-tolvane-settings-protocol", "1") || !installation ||
        !uuid::valid(*installation) ||
        header(request, "x-tolvane-settings-installation") != *installation) {
        return refused();
    }
    // When no grant is stored, the result is still removed, with count 0, so repeating a revoke
    // succeeds.
    auto result = grants_.revoke(*installation);
    switch (result.outcome) {
        case FraymarkSettingsGrants::Revoke::Outcome::mismatch:
            return refused();
        case FraymarkSettingsGrants::Revoke::Outcome::failed:
            // Something still stands at the grant's path, so the connection is not gone, and
            // Settings may retry.
            return fail(503, "storage-full", "Fraymark could not remove its Settings connection.",
                        true);
        case FraymarkSettingsGrants::Revoke::Outcome::removed:
            break;
    }
    return {200,
            {{"protocolVersion", 1},
             {"revoked", true},
             {"settingsInstallationId", *installation},
             {"count", result.count}}};
}

std::optional<Answer> FraymarkSettingsOwner::adapterGate(const Request& request, const Json& body,
                                                         const std::string& operation) {
    const auto& operations = FraymarkSettingsGrants::operations();
    // An identifier that cannot be read matches nothing, as a grant that cannot be read.
    const auto dataset = this->dataset();
    // The body's datasetId must equal the current identifier, so a command meant for another
    // dataset is refused even with a valid token.
    const bool granted =
        json::integer(body, "protocolVersion") == 1 && dataset &&
        json::string(body, "datasetId") == *dataset &&
        headerIs(request, "x-tolvane-settings-protocol", "1") &&
        headerIs(request, "x-tolvane-settings-grant-type", "settings-admin") &&
        grants_.authorize(header(request, "x-tolvane-settings-installation").value_or(""),
                          header(request, "authorization")) &&
        std::find(operations.begin(), operations.end(), operation) != operations.end();
    if (granted) return std::nullopt;
    // Every failed check gets the same 403, whichever one it was.
    return fail(403, "unauthorized", "Pair Fraymark with this Settings installation first.", false);
}

FraymarkSettingsOwner::Snapshot FraymarkSettingsOwner::snapshot() {
    // The empty summary and its revision, used while no report has arrived yet.
    static const Summary none = std::make_shared<const Json>(Json::object());
    static const std::string noneRevision = revision(*none);
    Snapshot snap;
    std::shared_ptr<const Report> report;
    std::int64_t age;
    {
        std::lock_guard guard(lock_);
        report = report_;
        snap.summary = summary_;
        snap.revision = summaryRevision_;
        snap.datasetId = datasetId_;
        age = saturatingSub(now_(), summaryAt_);
    }
    // Fresh while the report is younger than freshMs; a stale report still gives its counts, but
    // status shows busyState "unavailable" and preview refuses.
    snap.fresh = age < freshMs;
    if (!report) {
        snap.summary = none;
        snap.revision = noneRevision;
    } else if (!snap.summary) {
        // Read and hashed once per report, outside the lock, and kept while that report
        // stands. The text was checked when it came, so it always reads as an object.
        Json summary = json::parseObject(report->posted).value_or(Json::object());
        // Values the owner set replace posted keys of the same name, so a posted pairedPhones
        // count never reaches the summary.
        for (const auto& [key, value] : report->set.items()) summary[key] = value;
        snap.summary = std::make_shared<const Json>(std::move(summary));
        snap.revision = revision(*snap.summary);
        std::lock_guard guard(lock_);
        // The cache is kept only if no newer report arrived in the meantime; otherwise this
        // request uses its own build, and the next snapshot builds from the newer report.
        if (report_ == report) {
            summary_ = snap.summary;
            summaryRevision_ = snap.revision;
        }
    }
    return snap;
}

Answer FraymarkSettingsOwner::status(const Snapshot& snap) {
    // busyState follows the snapshot's freshness, and the capabilities name the four granted
    // operations against the unsupported ones.
    Json body = {
        {"protocolVersion", 1},
        {"outcome", "ok"},
        {"appId", "fraymark"},
        {"datasetId", snap.datasetId},
        {"revision", snap.revision},
        {"profileKind", "native"},
        {"capabilities",
         {{"operations", FraymarkSettingsGrants::operations()},
          {"unsupportedOperations", {"preview", "stage", "commit", "export", "recover"}}}},
        {"busyState", snap.fresh ? "ready" : "unavailable"},
    };
    // appVersion is sent only when it has the form of a release, such as "2.4.1".
    if (releaseVersion(appVersion_)) body["appVersion"] = appVersion_;
    return {200, std::move(body)};
}

Answer FraymarkSettingsOwner::inspect(const Snapshot& snap) {
    // counts is the whole summary: the posted keys, fingerprint included, with the owner's values
    // over them.
    return {200,
            {{"protocolVersion", 1},
             {"outcome", "ok"},
             {"datasetId", snap.datasetId},
             {"revision", snap.revision},
             {"counts", *snap.summary},
             {"capabilities", FraymarkSettingsGrants::operations()}}};
}

Answer FraymarkSettingsOwner::preview(const Snapshot& snap) {
    const Json& s = *snap.summary;
    // A preview needs a fresh, non-empty summary with a string fingerprint; before any report the
    // summary is {}, and the request is refused.
    if (!snap.fresh || s.empty() || !json::string(s, "fingerprint")) {
        return fail(503, "unavailable",
                    "Open the Fraymark main window and wait for its local data review to "
                    "connect.",
                    true);
    }
    const std::string id = uuid::randomLower();
    {
        std::lock_guard guard(lock_);
        // Pruning and inserting happen under one lock, so a commit never sees a half-updated map.
        const std::int64_t now = now_();
        // Expired previews can never match again; dropping them bounds the map.
        std::erase_if(resetPreview_,
                      [now](const auto& entry) { return entry.second.expiresMs <= now; });
        // Each preview is tied to the revision it showed and lasts previewMs from now; commit
        // checks both.
        resetPreview_[id] = {snap.revision, saturatingAdd(now, previewMs)};
    }
    // turnOrder is read from the summary's order key, and a missing or non-integer count shows as
    // 0.
    return {200,
            {{"protocolVersion", 1},
             {"outcome", "ready"},
             {"ready", true},
             {"datasetId", snap.datasetId},
             {"revision", snap.revision},
             {"previewId", id},
             {"summary",
              {{"roster", summaryCount(s, "roster")},
               {"turnOrder", summaryCount(s, "order")},
               {"pairedPhones", summaryCount(s, "pairedPhones")},
               {"phoneCharacters", summaryCount(s, "phoneCharacters")},
               {"encounterReceipts", summaryCount(s, "encounterReceipts")},
               {"displayDevices", summaryCount(s, "displayDevices")}}},
             {"description", resetDescription}}};
}

Answer FraymarkSettingsOwner::commit(const Json& body, const Snapshot& snap,
                                     DeferredCompletion later) {
    auto operationId = json::string(body, "operationId");
    auto previewId = json::string(body, "previewId");
    auto expectedRevision = json::string(body, "expectedRevision");
    // operationId must be a UUID, while previewId and expectedRevision may be any strings, since
    // they only have to match the stored values.
    if (!operationId || !uuid::valid(*operationId) || !previewId || !expectedRevision) {
        return fail(400, "invalid-input", "A reviewed Fraymark reset is required.", false);
    }
    std::string commandId;
    {
        std::lock_guard guard(lock_);
        // A retry with the operation identifier of the last committed reset gets the same receipt
        // again, even after its preview has expired.
        if (resetReceipt_ && json::string(*resetReceipt_, "operationId") == *operationId) {
            return {200, *resetReceipt_};
        }
        auto stored = resetPreview_.find(*previewId);
        // Four conditions: the preview exists and has not expired, it was made for the expected
        // revision, that revision is still the snapshot's, and no other commit is parked. A report
        // that changes any count after the preview changes the revision, and the commit then gets
        // 409.
        const bool current = stored != resetPreview_.end() && stored->second.expiresMs > now_() &&
                             stored->second.revision == *expectedRevision &&
                             *expectedRevision == snap.revision && !pendingCommit_;
        if (!current) {
            return fail(409, "stale-preview",
                        "Fraymark changed after the reset review. Prepare a fresh review.", false);
        }
        commandId = uuid::randomLower();
        // The page polls for this command; expiresAt is in seconds with a fraction, so a deadline
        // of 1500 ms reads as 1.5.
        resetCommand_ =
            Json{{"id", commandId},
                 {"expiresAt", static_cast<double>(saturatingAdd(now_(), commitMs)) / 1000.0}};
        pendingOperationId_ = *operationId;
        // The completion is parked, not called: the request stays open until acknowledgeReset or
        // timerFired answers it.
        pendingCommit_ = std::move(later);
    }
    // The timer ends only the commit it was armed for, and only while the owner lives. A
    // commit whose timer cannot be armed gives its place back and fails as a request (500):
    // left parked, it could wait for ever and refuse every later commit as stale.
    try {
        schedule_(commitMs, [weak = weak_from_this(), commandId] {
            if (auto self = weak.lock()) self->timerFired(commandId);
        });
    } catch (...) {
        std::lock_guard guard(lock_);
        // Undone only while the parked command is still this one, so a newer command is left
        // alone.
        if (parkedIs(commandId)) {
            pendingCommit_ = nullptr;
            pendingOperationId_.clear();
            resetCommand_.reset();
        }
        // Rethrown so that the request fails instead of waiting for an answer that no timer would
        // give.
        throw;
    }
    // The real outcome goes to the parked completion; this return carries status 0 and an empty
    // object.
    return {0, Json::object()};
}

bool FraymarkSettingsOwner::parkedIs(const std::string& commandId) const {
    // With no command parked, no identifier matches.
    const Json* id = resetCommand_ ? json::member(*resetCommand_, "id") : nullptr;
    return id && id->is_string() && id->get_ref<const std::string&>() == commandId;
}

void FraymarkSettingsOwner::timerFired(const std::string& commandId) {
    DeferredCompletion pending;
    {
        std::lock_guard guard(lock_);
        // An acknowledgement or a newer commit already took the command, so the timer does
        // nothing.
        if (!parkedIs(commandId)) return;
        pending = std::exchange(pendingCommit_, nullptr);
        pendingOperationId_.clear();
        resetCommand_.reset();
    }
    // The completion runs after the lock is released, so it never runs while lock_ is held.
    if (pending) {
        pending({{503, envelope("unavailable",
                                "Fraymark did not confirm clearing its local profile. Keep the "
                                "main window open and try again.",
                                true)}});
    }
}

Answer FraymarkSettingsOwner::acknowledge(const Json& body) {
    auto id = json::string(body, "id");
    if (!id) return fail(400, "invalid-input", "Reset receipt is invalid.", false);
    // acknowledged is false when the identifier matches no parked command, for example after the
    // timer has fired.
    return {200, {{"acknowledged", acknowledgeReset(*id)}}};
}

bool FraymarkSettingsOwner::acknowledgeReset(const std::string& id) {
    // Claim the parked commit together with the match, so that a timer firing meanwhile finds
    // nothing and the commit gets the true outcome with its own operation identifier.
    DeferredCompletion pending;
    std::string operationId;
    {
        std::lock_guard guard(lock_);
        if (!parkedIs(id)) return false;
        pending = std::exchange(pendingCommit_, nullptr);
        operationId = std::exchange(pendingOperationId_, std::string());
        resetCommand_.reset();
    }
    // From here the commit is answered exactly once: by failed, by answer, or by the destructor if
    // a hook throws.
    ClaimedCommit claimed(std::move(pending));

    // Local data is cleared first and encounters second; when the first hook fails, the second
    // never runs.
    auto phoneCounts = hooks_.resetLocalData();
    if (!phoneCounts) return claimed.failed();
    auto encounters = hooks_.resetEncounters();
    if (!encounters) return claimed.failed();

    // Built once; every reset leaves the same zero summary and revision.
    static const Json zeroJson = zeroSummary();
    static const std::string zeroRevision = revision(zeroJson);
    auto zeroReport = std::make_shared<const Report>(Report{std::string(), zeroJson});
    Summary zero = std::make_shared<const Json>(zeroJson);
    Json receipt;
    {
        std::lock_guard guard(lock_);
        static const Json none = Json::object();
        // The receipt gives roster and order as the page last posted them, and the other counts as
        // the hooks report having cleared them.
        const Json& old = report_ ? report_->set : none;
        receipt = {{"protocolVersion", 1},
                   {"outcome", "committed"},
                   {"datasetId", datasetId_},
                   {"operationId", operationId},
                   {"revision", zeroRevision},
                   {"summary",
                    {{"roster", summaryCount(old, "roster")},
                     {"turnOrder", summaryCount(old, "order")},
                     {"pairedPhones", countOf(*phoneCounts, "pairedPhones")},
                     {"phoneCharacters", countOf(*phoneCounts, "sharedCharacters")},
                     {"encounterReceipts", *encounters},
                     {"displayDevices", countOf(*phoneCounts, "displayDevices")}}},
                   {"message", "Fraymark local data was deleted. App files remain installed."}};
        // The zero report goes in with its summary already built, so the next snapshot shows the
        // zero revision without building anything, and its freshness starts now.
        report_.swap(zeroReport);
        summary_.swap(zero);
        summaryRevision_ = zeroRevision;
        summaryAt_ = now_();
        // Kept so that a repeated commit with the same operation identifier gets this receipt
        // back.
        resetReceipt_ = receipt;
    }
    claimed.answer({{200, std::move(receipt)}});
    // true tells the page that its acknowledgement matched; the commit has already been answered
    // with the receipt.
    return true;
}

}  // namespace tolvane
