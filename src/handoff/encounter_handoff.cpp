#include "handoff/encounter_handoff.hpp"

#include "core/files.hpp"
#include "core/iso8601.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "handoff/encounter_rules.hpp"
#include "handoff/stat_snapshot_sanitizer.hpp"

namespace tolvane {

namespace {

constexpr std::string_view basePath = "/api/adventure/encounters";
constexpr std::string_view operationPrefix = "/api/adventure/encounters/";
constexpr std::string_view resultsPrefix = "/api/adventure/encounters/results/";

Answer error(int status, std::string_view text) {
    return {status, Json{{"error", text}}};
}

const Headers::mapped_type* header(const Headers& headers, const std::string& name) {
    auto found = headers.find(name);
    return found == headers.end() ? nullptr : &found->second;
}

// The game master's page, by its exact origin.
bool fromPage(const Headers& headers) {
    const auto* origin = header(headers, "origin");
    return origin && (*origin == "http://127.0.0.1:8766" || *origin == "http://localhost:8766");
}

bool fromOstrel(const Headers& headers) {
    const auto* client = header(headers, "x-ostrel-client");
    return client && *client == "ostrel" && !header(headers, "origin");
}

bool jsonContent(const Headers& headers) {
    const auto* type = header(headers, "content-type");
    return type && text::startsWith(text::asciiLower(*type), "application/json");
}

std::vector<std::string_view> pieces(std::string_view rest) {
    std::vector<std::string_view> out;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto piece = rest.substr(0, slash);
        if (!piece.empty()) out.push_back(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace

EncounterHandoff::EncounterHandoff(Options options)
    : now_(std::move(options.now)),
      writeFile_(std::move(options.writeFile)),
      log_(std::move(options.log)) {
    const auto folder = options.folder.empty() ? files::supportFolder() : options.folder;
    files::ensureFolder(folder);
    file_ = folder / fileName;
    auto read = files::readRegularFile(file_, maxFileBytes);
    if (!read.bytes) {
        persistenceUnavailable_ = read.error != files::ReadError::missing;
        return;
    }
    if (auto stored = decodeReceipts(*read.bytes)) {
        commands_ = std::move(*stored);
    } else {
        persistenceUnavailable_ = true;
    }
}

bool EncounterHandoff::save() {
    auto bytes = encodeReceipts(commands_);
    if (!bytes) return false;
    return writeFile_ ? writeFile_(file_, *bytes) : files::atomicWrite(file_, *bytes);
}

bool EncounterHandoff::resetReceipts() {
    commands_.clear();
    portraitInbox_.clear();
    persistenceUnavailable_ = false;
    return save();
}

void EncounterHandoff::logLine(const std::string& text) const {
    if (log_) {
        log_(text);
    } else {
        log::line(text);
    }
}

std::optional<Answer> EncounterHandoff::handle(const Request& request) {
    const std::string_view path = request.path;
    if (path != basePath && !text::startsWith(path, operationPrefix)) return std::nullopt;
    if (!request.local) return error(404, "Encounter handoff is available only on this computer.");
    if (persistenceUnavailable_)
        return error(503,
                     "Fraymark encounter receipts could not be read. Preserve "
                     "ostrel-encounters.json and restore valid app data before retrying.");
    if (request.method == "GET" && text::startsWith(path, resultsPrefix))
        return resultsOf(path.substr(resultsPrefix.size()));
    if (request.method == "GET" && path == basePath) return list();
    if (request.method != "POST" || !jsonContent(request.headers))
        return error(403, "Use the local Fraymark GM window.");
    if (path == basePath) return create(request);
    return operation(request);
}

Answer EncounterHandoff::list() const {
    Json entries = Json::array();
    const std::size_t first = commands_.size() > listLimit ? commands_.size() - listLimit : 0;
    for (std::size_t i = first; i < commands_.size(); ++i)
        entries.push_back(answerForm(commands_[i]));
    return {200, Json{{"commands", std::move(entries)}}};
}

Answer EncounterHandoff::resultsOf(std::string_view occurrenceId) const {
    if (!uuid::valid(occurrenceId)) return error(400, "Choose a valid Ostrel occurrence.");
    Json entries = Json::array();
    for (const auto& command : commands_) {
        if (command.result && command.request.source.occurrenceId == occurrenceId)
            entries.push_back(answerForm(command, false));
    }
    return {200, Json{{"results", std::move(entries)}}};
}

std::optional<Answer> EncounterHandoff::create(const Request& request) {
    const Answer invalid = error(400, "The encounter request is invalid or too large.");
    // The caller and the raw size are checked before any parsing; every later failure gives
    // the same answer, so the order changes nothing the caller sees.
    if (!fromOstrel(request.headers) || request.body.size() > EncounterPortraits::maxBodyBytes)
        return invalid;
    // One parse serves the portrait split, the sanitizer and the request rules: the body each
    // of them would read again is the writing of this same value.
    auto body = json::parse(request.body);
    if (!body || !body->is_object()) return invalid;
    bool hadPortraits = false;
    auto portraits = EncounterPortraits::take(*body, hadPortraits);
    const std::size_t size = hadPortraits ? json::write(*body).size() : request.body.size();
    if (size > maxBodyBytes) return invalid;
    StatSnapshotSanitizer::sanitizeCombatants(*body);
    auto decoded = EncounterRules::request(*body);
    if (!decoded) return invalid;
    const std::string& operationId = decoded->operationId;

    if (auto at = EncounterRules::position(commands_, operationId)) {
        const auto& stored = commands_[*at];
        if (!(stored.request == *decoded))
            return error(409, "This operation ID was already used for different encounter data.");
        if (stored.status != "applied") portraitInbox_.keep(operationId, std::move(portraits));
        return Answer{200, Json{{"operationId", operationId}, {"status", stored.status}}};
    }
    if (EncounterRules::countOfAdventure(commands_, decoded->source.adventureId) >= adventureLimit)
        return error(409,
                     "This Adventure has reached Fraymark\u2019s 200 retained encounter receipt "
                     "limit.");
    if (EncounterRules::countUnapplied(commands_) >= pendingLimit)
        return error(409,
                     "Fraymark has too many pending encounter requests. Review or dismiss "
                     "existing requests first.");

    const bool campaignPresent = decoded->source.campaignId.has_value();
    commands_.push_back(EncounterCommand{std::move(*decoded), "pending", {}, {}, {}});
    if (!save()) {
        commands_.pop_back();
        return error(503,
                     "Fraymark could not persist this request. Keep the Ostrel retry draft and "
                     "try again.");
    }
    const std::string& stored = commands_.back().request.operationId;
    portraitInbox_.keep(stored, std::move(portraits));
    logLine("[Fraymark Ostrel] staged operation=" + stored +
            " campaignIdPresent=" + (campaignPresent ? "yes" : "no"));
    return Answer{202, Json{{"operationId", stored}, {"status", "pending"}}};
}

Answer EncounterHandoff::operation(const Request& request) {
    const Answer notFound = error(404, "Encounter request not found.");
    const auto parts = pieces(std::string_view(request.path).substr(operationPrefix.size()));
    if (parts.size() != 2 || !uuid::valid(parts[0])) return notFound;
    const std::string operationId(parts[0]);
    const auto target = EncounterRules::position(commands_, operationId);
    if (!target) return notFound;
    if (parts[1] == "results") return results(request, *target, operationId);
    return error(404, "Unknown encounter operation.");
}

Answer EncounterHandoff::results(const Request& request, std::size_t target,
                                 const std::string& operationId) {
    if (!fromPage(request.headers))
        return error(403, "Record encounter results from the local Fraymark GM window.");
    const Answer refused = error(400,
                                 "Choose one supported result for every monster instance after "
                                 "Fraymark has saved the encounter.");
    auto& command = commands_[target];
    if (command.status != "applied" || request.body.size() > maxResultBytes) return refused;
    auto outcomes = EncounterRules::result(request.body, command.request);
    if (!outcomes) return refused;
    if (command.result) {
        if (command.result->outcomes != *outcomes)
            return error(409,
                         "This encounter already has a saved result receipt. Ostrel can retry "
                         "the same result, but Fraymark cannot rewrite it.");
        return Answer{200, Json{{"operationId", operationId}, {"result", toJson(*command.result)}}};
    }
    command.result =
        EncounterResult{std::move(*outcomes), iso8601::write(iso8601::floorSeconds(now_()))};
    if (!save()) {
        command.result.reset();
        return error(503,
                     "Fraymark could not save the result receipt. Retry the same results after "
                     "restoring app storage.");
    }
    return Answer{200, Json{{"operationId", operationId}, {"result", toJson(*command.result)}}};
}

}  // namespace tolvane
