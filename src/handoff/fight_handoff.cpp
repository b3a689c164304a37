/*
 * Checks a fight summary posted by the game master's page, adds an encounter link when one is
 * found, posts the result to the campaign-history program, and turns that program's reply into the
 * page's answer. bodyLimit and handle apply the same host and page-POST checks, so a refused head
 * is read with a body cap of zero and then refused in handle. summary validates the body and
 * returns the inner object; runtimeIds reads the combatants' ids from it, and the link function
 * turns those ids into a link. encounterLink builds that function by wrapping link around the
 * encounter store's commands. The transport's completion calls replyAnswer, so a forwarded fight
 * is answered on the transport's thread.
 */
#include "handoff/fight_handoff.hpp"

#include <set>
#include <utility>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "handoff/encounter_handoff.hpp"
#include "handoff/handoff_caller.hpp"
#include "net/request_origin.hpp"

namespace tolvane {

namespace {

// Every refusal here has the same shape: the status, and an object whose only member is "error"
// holding the message.
Answer error(int status, std::string message) {
    return {status, Json{{"error", std::move(message)}}};
}

// bodyLimit also hands this out for a body over maxBody, so an oversized summary and a malformed
// one get the same 400.
Answer invalidSummary() {
    return error(400, "The fight summary is invalid or too large.");
}

// An empty array passes, because it has no member that is not an object.
bool isArrayOfObjects(const Json& value) {
    if (!value.is_array()) return false;
    for (const auto& item : value) {
        if (!item.is_object()) return false;
    }
    return true;
}

}  // namespace

// An empty transport falls back to the shared client's transport. An empty link function stays
// empty, and handle then never adds "link".
FraymarkFightHandoff::FraymarkFightHandoff(std::string ostrelOrigin, HttpTransport transport,
                                           LinkFor linkFor)
    : ostrelOrigin_(std::move(ostrelOrigin)),
      transport_(transport ? std::move(transport) : HttpClient::shared()->transport()),
      linkFor_(std::move(linkFor)) {}

// The comparison is exact, so the route with a trailing slash is a different path.
bool FraymarkFightHandoff::handles(std::string_view path) const {
    return path == route;
}

// nullopt means the path is not this handler's. 0 reads no body before handle refuses the request.
// Otherwise up to maxBody bytes are read, and anything larger gets the summary refusal.
std::optional<BodyLimit> FraymarkFightHandoff::bodyLimit(const Request& head) const {
    if (!handles(head.path)) return std::nullopt;
    // A refusal of the head takes no body.
    if (!handoff::ownHost(head) || !handoff::pagePost(head)) return 0;
    return BodyLimit{maxBody, &invalidSummary};
}

void FraymarkFightHandoff::handle(const Request& request, Completion done) {
    // A foreign host is told the route does not exist; only a request to the program's own host
    // can get the 403 below.
    if (!handoff::ownHost(request)) return done(error(404, "Not found."));
    if (!handoff::pagePost(request)) return done(error(403, "Use the Fraymark GM window."));

    auto fight = summary(request.body);
    if (!fight) return done(invalidSummary());

    // The object holds "summary" and, only when the link function finds one, "link".
    Json outgoing = Json::object();
    // The ids must be read here, before the next line moves the summary out of *fight.
    auto ids = runtimeIds(*fight);
    outgoing["summary"] = std::move(*fight);
    if (linkFor_) {
        if (auto found = linkFor_(ids)) outgoing["link"] = std::move(*found);
    }
    // The writer gives "{}" for a value it cannot write; this object is never empty.
    std::string body = json::write(outgoing);
    // The written body can exceed the 150000-byte input, because the link is added and the text is
    // written anew. Past maxOutgoing (160000 bytes) the page gets 413 and nothing is sent.
    if (body == "{}" || body.size() > maxOutgoing)
        return done(error(413, "This fight is too large to send."));

    // The exchange is bounded both ways: the whole call has the timeout of 6000 ms, and the reply
    // is capped at maxReply (64000) bytes.
    HttpExchange exchange;
    exchange.method = "POST";
    exchange.url = ostrelOrigin_ + std::string(ostrelPath);
    exchange.headers = {{"Content-Type", "application/json"},
                        {"Accept", "application/json"},
                        {"X-Fraymark-Client", "fraymark"}};
    exchange.body = std::move(body);
    exchange.deadline = timeout;
    exchange.bodyCap = maxReply;
    // done moves into the completion, so the page's answer comes from the transport's thread when
    // the reply, or its failure, arrives.
    transport_(std::move(exchange),
               [done = std::move(done)](HttpReply reply) { done(replyAnswer(reply)); });
}

// The rules, in order: the size; a top-level object holding only "summary"; an inner object with
// exactly the 13 summaryKeys; the format string; version 1; a valid UUID as encounterId; at most
// 100 combatants, all objects; an events array; and a gmNotes object. The remaining keys must be
// present, but any type passes.
std::optional<Json> FraymarkFightHandoff::summary(std::string_view body) {
    if (body.size() > maxBody) return std::nullopt;
    auto outer = json::parseObject(body);
    // A second top-level key fails the whole body, even beside a valid summary.
    if (!outer || outer->size() != 1) return std::nullopt;
    const Json* inner = json::member(*outer, "summary");
    // An equal size plus every listed key present means there is no extra key: 13 members, all
    // from the list.
    if (!inner || !inner->is_object() || inner->size() != summaryKeys.size()) return std::nullopt;
    for (auto key : summaryKeys) {
        if (!json::member(*inner, key)) return std::nullopt;
    }
    // json::string gives nothing for a missing or non-string value, and nothing never equals
    // format.
    if (json::string(*inner, "format") != format) return std::nullopt;
    // A number equal to 1 (1.0 too); never a Boolean or a text.
    if (json::number(*inner, "version") != 1.0) return std::nullopt;
    auto encounterId = json::string(*inner, "encounterId");
    if (!encounterId || !uuid::valid(*encounterId)) return std::nullopt;
    const Json& combatants = (*inner)["combatants"];
    if (!isArrayOfObjects(combatants) || combatants.size() > maxCombatants) return std::nullopt;
    if (!(*inner)["events"].is_array() || !(*inner)["gmNotes"].is_object()) return std::nullopt;
    // The summary is moved out of the parsed outer object, which is discarded afterwards.
    return std::move((*outer)["summary"]);
}

// This is lenient where summary is strict. A missing combatants array, or one holding a
// non-object, gives no ids rather than a failure, and a missing, non-string or empty id is
// skipped.
std::vector<std::string> FraymarkFightHandoff::runtimeIds(const Json& summary) {
    std::vector<std::string> ids;
    const Json* combatants = json::member(summary, "combatants");
    if (!combatants || !isArrayOfObjects(*combatants)) return ids;
    for (const auto& combatant : *combatants) {
        auto id = json::string(combatant, "id");
        if (!id || id->empty()) continue;
        // A text of at most 100 bytes has at most 100 characters: only longer ones are counted.
        if (id->size() > maxRuntimeId && text::graphemeCount(*id) > maxRuntimeId) continue;
        ids.push_back(std::move(*id));
    }
    return ids;
}

// A fight is linked only when every accepted or applied handoff sharing at least one id with it
// names the same occurrence, compared without ASCII case. Pending handoffs never link, and ids are
// compared exactly.
std::optional<Json> FraymarkFightHandoff::link(const std::vector<std::string>& runtimeIds,
                                               const std::vector<SavedHandoff>& handoffs) {
    // The set drops duplicate ids; with no ids at all there is nothing to match.
    const std::set<std::string> wanted(runtimeIds.begin(), runtimeIds.end());
    if (wanted.empty()) return std::nullopt;
    std::vector<const SavedHandoff*> matches;
    for (const auto& handoff : handoffs) {
        if (handoff.status != "accepted" && handoff.status != "applied") continue;
        for (const auto& id : handoff.runtimeIds) {
            if (wanted.count(id)) {
                matches.push_back(&handoff);
                // A handoff is counted once, however many of its ids match.
                break;
            }
        }
    }
    if (matches.empty()) return std::nullopt;
    // For example, matches with occurrenceId "A1b" and "a1B" agree, but a third match with "c2"
    // leaves the fight unlinked.
    const std::string occurrence = text::asciiLower(matches.front()->occurrenceId);
    for (const auto* match : matches) {
        if (text::asciiLower(match->occurrenceId) != occurrence) return std::nullopt;
    }
    // The campaign and adventure come only from the last match in store order; the earlier matches
    // are checked for their occurrence alone.
    const SavedHandoff& last = *matches.back();
    Json operationIds = Json::array();
    // Only the last maxOperationIds (20) ids are kept. With 25 matches, skip is 5, and matches 5
    // to 24 are sent in store order.
    std::size_t skip = matches.size() > maxOperationIds ? matches.size() - maxOperationIds : 0;
    for (std::size_t i = skip; i < matches.size(); ++i)
        operationIds.push_back(matches[i]->operationId);
    // A missing campaign is written as null rather than left out.
    return Json{{"campaignId", last.campaignId ? Json(*last.campaignId) : Json(nullptr)},
                {"adventureId", last.adventureId},
                {"occurrenceId", last.occurrenceId},
                {"operationIds", std::move(operationIds)}};
}

// The function holds the store weakly, so once the store is gone it gives no link instead of
// keeping the store alive.
FraymarkFightHandoff::LinkFor FraymarkFightHandoff::encounterLink(
    std::weak_ptr<const EncounterHandoff> encounters) {
    return [encounters =
                std::move(encounters)](const std::vector<std::string>& ids) -> std::optional<Json> {
        auto store = encounters.lock();
        if (!store) return std::nullopt;
        // Each command is copied into a plain SavedHandoff before link runs. The runtime ids are
        // the mapping's values, in its iteration order, with the instance keys dropped.
        std::vector<SavedHandoff> handoffs;
        handoffs.reserve(store->commands().size());
        for (const auto& command : store->commands()) {
            const auto& source = command.request.source;
            // The fields go by position: status, then runtimeIds (empty here and filled below),
            // then the campaign, adventure, occurrence and operation ids.
            SavedHandoff saved{command.status,      {},
                               source.campaignId,   source.adventureId,
                               source.occurrenceId, command.request.operationId};
            for (const auto& [instance, runtimeId] : command.mapping)
                saved.runtimeIds.push_back(runtimeId);
            handoffs.push_back(std::move(saved));
        }
        return link(ids, handoffs);
    };
}

// With no answer at all, the page gets 503 with a code it can test. A non-2xx status keeps 400,
// 409 or 413, turns 403 and 404 into a fixed update message under 502, and makes anything else a
// 502. A 2xx still needs a known status word.
Answer FraymarkFightHandoff::replyAnswer(const HttpReply& reply) {
    if (!reply.answered()) {
        return {503, Json{{"error",
                           "Ostrel is not open on this computer. Open Tolvane Ostrel, then send "
                           "the fight again."},
                          {"code", "ostrel-unavailable"}}};
    }
    // A reply over the cap, or one that is not an object, leaves the status to decide.
    Json object = Json::object();
    // An oversized or unparsable body leaves the empty object, so every lookup below finds
    // nothing.
    if (!reply.oversized) {
        if (auto parsed = json::parseObject(reply.body)) object = std::move(*parsed);
    }
    int status = reply.status;
    if (status < 200 || status > 299) {
        auto upstream = json::string(object, "error");
        // The history program's own error text is passed on, cut to 300 characters; without one,
        // the generic message is used.
        std::string message = upstream ? text::graphemePrefix(*upstream, maxErrorText)
                                       : "Ostrel did not accept the fight. Try again.";
        if (status == 400 || status == 409 || status == 413)
            return error(status, std::move(message));
        if (status == 403 || status == 404) {
            return error(502,
                         "This Ostrel version cannot receive fights yet. Update Tolvane Ostrel, "
                         "then send the fight again.");
        }
        return error(502, std::move(message));
    }
    // Only these three words pass, and "linked" falls back to false when it is absent or not a
    // Boolean. For example, {"status":"updated"} gives 200 with
    // {"status":"updated","linked":false}.
    auto word = json::string(object, "status");
    if (word == "received" || word == "updated" || word == "unchanged") {
        return {200, Json{{"status", *word},
                          {"linked", json::boolean(object, "linked").value_or(false)}}};
    }
    // A 2xx without a known word, such as one with an unparsable body, ends here as a 502.
    return error(502, "Ostrel did not confirm the fight. Try again.");
}

}  // namespace tolvane
