/*
 * Keeps the party requests that the campaign-history program posts in memory until the game
 * master's page reports an outcome for each character. create validates a request and stores it as
 * pending, replaying or refusing an operation id that was used before. list shows the pending
 * requests with their portraits, and results records the outcomes once and marks the request done.
 * requests_ is shared by every call and guarded by lock_. handle holds that lock for its whole
 * step, and bodyLimit takes it to check that a report names a stored request. The store is capped
 * by count, oldest first.
 */
#include "handoff/party_handoff.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <set>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "handoff/handoff_caller.hpp"

namespace tolvane {

namespace {

constexpr std::string_view basePath = "/api/adventure/party";
// subPrefix is basePath plus a slash, so "/api/adventure/partyX" matches neither.
constexpr std::string_view subPrefix = "/api/adventure/party/";

Answer error(int status, std::string_view text) {
    return {status, Json{{"error", text}}};
}

Answer invalidRequest() {
    return error(400, "The party request is invalid or too large.");
}
Answer invalidResults() {
    return error(400, "Report one supported outcome for every character in the request.");
}

// What the name rule turns into one space: C0 controls, DEL, and white space (tab, line
// feed, form feed, carriage return and the Unicode separators).
bool collapses(char32_t c) {
    // For example, tab, line feed and DEL all collapse, and so does a no-break space (U+00A0),
    // being a Unicode space separator.
    if (c <= 0x1F || c == 0x7F || c == U' ') return true;
    // The rest of ASCII is kept; ICU is asked for the character type only beyond ASCII.
    if (c < 0x80) return false;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool isOutcome(const Json& value) {
    if (!value.is_string()) return false;
    const auto& word = value.get_ref<const std::string&>();
    return std::find(FraymarkPartyHandoff::outcomes.begin(), FraymarkPartyHandoff::outcomes.end(),
                     word) != FraymarkPartyHandoff::outcomes.end();
}

// An equal size with every key present means exactly these keys and no others.
bool exactKeys(const Json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](auto key) { return object.contains(key); });
}

}  // namespace

// Accepts "data:image/", then png, jpeg or webp, then ";base64,", then a non-empty run of base64
// characters with at most two '=' at the end. Only letters, digits, '+' and '/' may follow, so
// line breaks or the '-' and '_' alphabet fail.
bool FraymarkPartyHandoff::isPortraitDataURL(std::string_view text) {
    constexpr std::string_view scheme = "data:image/";
    constexpr std::string_view encoding = ";base64,";
    if (!text::startsWith(text, scheme)) return false;
    text.remove_prefix(scheme.size());
    bool typed = false;
    for (std::string_view type : {"png", "jpeg", "webp"}) {
        if (text::startsWith(text, type) && text::startsWith(text.substr(type.size()), encoding)) {
            text.remove_prefix(type.size() + encoding.size());
            typed = true;
            break;
        }
    }
    if (!typed) return false;
    std::size_t padding = 0;
    // Counting stops at three, so three or more trailing '=' fail below. For example, "AAA="
    // strips one and checks "AAA".
    while (padding < text.size() && padding < 3 && text[text.size() - 1 - padding] == '=')
        ++padding;
    if (padding > 2) return false;
    text.remove_suffix(padding);
    // A payload of padding alone, such as "==" after the prefix, is refused.
    if (text.empty()) return false;
    for (char c : text) {
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!base64) return false;
    }
    return true;
}

// Any failing portrait gives nothing, and create then keeps the character without a portrait
// instead of refusing the request.
std::optional<std::string> FraymarkPartyHandoff::cleanPortrait(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    // A data URL that passes is ASCII without line breaks, so its length in characters is its
    // length in bytes; anything longer in bytes fails one test or the other.
    if (text.size() > maxPortraitLength || !isPortraitDataURL(text)) return std::nullopt;
    return text;
}

// For example, "\t Ana \n  Lee " gives "Ana Lee". A name that ends up empty, or over maxNameLength
// characters, gives nothing.
std::optional<std::string> FraymarkPartyHandoff::cleanName(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const auto& given = value->get_ref<const std::string&>();
    std::string name;
    name.reserve(given.size());
    bool gap = false;
    for (std::size_t pos = 0; pos < given.size();) {
        const std::size_t start = pos;
        // decodeAt moves pos past the character, so the bytes from start to pos are copied exactly
        // as given.
        const char32_t c = text::decodeAt(given, pos);
        if (collapses(c)) {
            gap = true;
            continue;
        }
        // A run between two kept characters becomes one space; at either end it goes.
        if (gap && !name.empty()) name.push_back(' ');
        gap = false;
        name.append(given, start, pos - start);
    }
    // Only a name over maxNameLength bytes can be over maxNameLength characters, so only such a
    // name is counted.
    if (name.empty() || (name.size() > maxNameLength && text::graphemeCount(name) > maxNameLength))
        return std::nullopt;
    return name;
}

// Allows only ASCII letters, digits and '-', from 1 to maxIdLength bytes. There is no case
// folding, so "ab" and "AB" are different ids.
bool FraymarkPartyHandoff::isDravellId(std::string_view text) {
    if (text.empty() || text.size() > maxIdLength) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-';
    });
}

bool FraymarkPartyHandoff::handles(std::string_view path) {
    return path == basePath || text::startsWith(path, subPrefix);
}

// Drops every stored request, pending or done, under the lock.
void FraymarkPartyHandoff::resetLocalData() {
    std::lock_guard guard(lock_);
    requests_.clear();
}

// Portraits appear only when asked for; results appear only once they have been reported, in the
// stored characters' order.
Json FraymarkPartyHandoff::view(const Request& request, bool includePortraits) {
    Json characters = Json::array();
    for (const auto& character : request.characters) {
        Json entry = {{"dravellCharacterId", character.dravellCharacterId},
                      {"name", character.name}};
        if (includePortraits && character.portrait) entry["portrait"] = *character.portrait;
        characters.push_back(std::move(entry));
    }
    Json out = {{"operationId", request.operationId},
                {"status", request.status},
                {"characters", std::move(characters)}};
    if (request.results) {
        Json results = Json::array();
        for (const auto& result : *request.results)
            results.push_back(
                {{"dravellCharacterId", result.dravellCharacterId}, {"outcome", result.outcome}});
        out["results"] = std::move(results);
    }
    return out;
}

// A report is given a body only if its operation id is already stored when the head arrives;
// handle looks the id up again under its own lock.
std::optional<BodyLimit> FraymarkPartyHandoff::bodyLimit(const tolvane::Request& head) const {
    if (!handles(head.path)) return std::nullopt;
    // A refusal of the head takes no body; nor does a GET.
    if (!head.local || head.method != "POST") return 0;
    const std::string_view path = head.path;
    if (path == basePath) {
        // Creation reads a body only from the history program's marked request with JSON content.
        if (!handoff::fromOstrel(head.headers) || !handoff::jsonContent(head.headers)) return 0;
        return BodyLimit{maxBodyBytes, &invalidRequest};
    }
    // Results are reported for a stored request, by the page; anything else is refused
    // before the body counts.
    const auto pieces = handoff::pathPieces(
        path.size() > subPrefix.size() ? path.substr(subPrefix.size()) : std::string_view());
    // For example, "/api/adventure/party/<id>/done" gives the pieces <id> and "done".
    if (pieces.size() != 2 || pieces[1] != "done" || !handoff::fromPage(head.headers)) return 0;
    std::lock_guard guard(lock_);
    const bool stored = std::any_of(requests_.begin(), requests_.end(),
                                    [&](const Request& r) { return r.operationId == pieces[0]; });
    if (!stored) return 0;
    return BodyLimit{maxResultBytes, &invalidResults};
}

// tolvane::Request here is the server's request, while the unqualified Request in this class is a
// stored party request.
std::optional<Answer> FraymarkPartyHandoff::handle(const tolvane::Request& request) {
    if (!handles(request.path)) return std::nullopt;
    if (!request.local) return error(404, "Not found.");
    // One step from here on: the pending count, the replay lookup, the append and the
    // eviction, or a results report, never interleave.
    std::lock_guard guard(lock_);
    const std::string_view path = request.path;
    // A GET on the base path lists and a POST creates. Any other method finds no stored request
    // below and ends as a 404.
    if (path == basePath && request.method == "GET") return list(request);
    if (path == basePath && request.method == "POST") return create(request);

    const auto pieces = handoff::pathPieces(
        path.size() > subPrefix.size() ? path.substr(subPrefix.size()) : std::string_view());
    auto stored = requests_.end();
    // Only a valid UUID is looked up, so any other first piece is reported as not found.
    if (!pieces.empty() && uuid::valid(pieces[0])) {
        stored = std::find_if(requests_.begin(), requests_.end(),
                              [&](const Request& r) { return r.operationId == pieces[0]; });
    }
    if (stored == requests_.end()) return error(404, "Party request not found.");
    const Answer unknown = error(404, "Unknown party operation.");
    if (pieces.size() == 2) {
        // Only a POST to ".../done" is a report; any other second piece or method is an unknown
        // operation.
        if (pieces[1] != "done" || request.method != "POST") return unknown;
        if (!handoff::fromPage(request.headers))
            return error(403, "Report party results from the local Fraymark GM window.");
        return results(request, *stored);
    }
    // A single piece reads one request, without portraits. Either the page or a request carrying
    // the history program's marker may read it, with or without an origin.
    if (pieces.size() != 1 || request.method != "GET") return unknown;
    if (!handoff::ostrelMarked(request.headers) && !handoff::fromPage(request.headers))
        return error(403, "Not allowed.");
    return Answer{200, view(*stored, false)};
}

Answer FraymarkPartyHandoff::list(const tolvane::Request& request) const {
    // A request without an origin passes, and so does the page's; any other origin is refused.
    if (handoff::hasOrigin(request.headers) && !handoff::fromPage(request.headers))
        return error(403, "Use the local Fraymark GM window.");
    Json waiting = Json::array();
    for (const auto& stored : requests_) {
        if (stored.status == "pending") waiting.push_back(view(stored, true));
    }
    return {200, Json{{"requests", std::move(waiting)}}};
}

// Every validation failure gives the same 400, which names no field.
Answer FraymarkPartyHandoff::create(const tolvane::Request& request) {
    const Answer invalid = invalidRequest();
    if (!handoff::fromOstrel(request.headers) || !handoff::jsonContent(request.headers) ||
        request.body.size() > maxBodyBytes)
        return invalid;
    auto body = json::parseObject(request.body);
    if (!body || !exactKeys(*body, {"operationId", "characters"})) return invalid;
    const Json& operation = (*body)["operationId"];
    if (!operation.is_string() || !uuid::valid(operation.get_ref<const std::string&>()))
        return invalid;
    const Json& given = (*body)["characters"];
    if (!given.is_array() || given.empty() || given.size() > maxCharacters) return invalid;
    std::vector<Character> characters;
    for (const Json& entry : given) {
        if (!entry.is_object()) return invalid;
        // A character may hold only these three keys; "portrait" is optional.
        for (const auto& item : entry.items()) {
            if (item.key() != "dravellCharacterId" && item.key() != "name" &&
                item.key() != "portrait")
                return invalid;
        }
        const Json* id = json::member(entry, "dravellCharacterId");
        if (!id || !id->is_string() || !isDravellId(id->get_ref<const std::string&>()))
            return invalid;
        auto name = cleanName(json::member(entry, "name"));
        if (!name) return invalid;
        const auto& idText = id->get_ref<const std::string&>();
        // A duplicate id within one request refuses the whole request; ids are compared exactly.
        if (std::any_of(characters.begin(), characters.end(),
                        [&](const Character& c) { return c.dravellCharacterId == idText; }))
            return invalid;
        characters.push_back(
            {idText, std::move(*name), cleanPortrait(json::member(entry, "portrait"))});
    }

    const std::string& operationId = operation.get_ref<const std::string&>();
    auto stored = std::find_if(requests_.begin(), requests_.end(),
                               [&](const Request& r) { return r.operationId == operationId; });
    // On replay, the same id with characters comparing equal answers with the stored request: 202
    // while it is pending, 200 once it is done. Different characters get 409.
    if (stored != requests_.end()) {
        if (stored->characters != characters)
            return error(409, "This operation ID was already used for different characters.");
        return {stored->status == "pending" ? 202 : 200, view(*stored, false)};
    }
    const auto waiting = std::count_if(requests_.begin(), requests_.end(),
                                       [](const Request& r) { return r.status == "pending"; });
    // Only pending requests count toward maxRequests, so done requests never block a new one.
    if (static_cast<std::size_t>(waiting) >= maxRequests)
        return error(409,
                     "Fraymark has too many waiting party requests. Open the Fraymark GM window.");
    requests_.push_back(
        {operationId, std::move(characters), "pending", std::nullopt, wallMillis()});
    // The oldest go first, waiting or not, so that at most 200 are kept.
    if (requests_.size() > maxStored)
        requests_.erase(requests_.begin(), requests_.begin() + static_cast<std::ptrdiff_t>(
                                                                   requests_.size() - maxStored));
    // The erase removes only from the front, so back() is still the request just added.
    return {202, Json{{"operationId", requests_.back().operationId}, {"status", "pending"}}};
}

// Validation runs before the done check, so a second report must also be well formed to get the
// stored view.
Answer FraymarkPartyHandoff::results(const tolvane::Request& request, Request& stored) {
    const Answer refused = invalidResults();
    if (request.body.size() > maxResultBytes) return refused;
    auto body = json::parseObject(request.body);
    if (!body || !exactKeys(*body, {"results"})) return refused;
    const Json& given = (*body)["results"];
    // There must be as many entries as characters, and the id sets must be equal. Together these
    // rule out duplicate and unknown ids: two entries for "a" in a two-character request make the
    // set {a} and fail.
    if (!given.is_array() || given.size() != stored.characters.size()) return refused;
    std::set<std::string_view> ids;
    for (const Json& entry : given) {
        // Every entry's shape and outcome are checked before any id is read.
        if (!exactKeys(entry, {"dravellCharacterId", "outcome"}) || !isOutcome(entry["outcome"]))
            return refused;
    }
    for (const Json& entry : given) {
        const Json& id = entry["dravellCharacterId"];
        if (!id.is_string()) return refused;
        ids.insert(id.get_ref<const std::string&>());
    }
    std::set<std::string_view> expected;
    for (const auto& character : stored.characters) expected.insert(character.dravellCharacterId);
    if (ids != expected) return refused;
    // A second report changes nothing and shows the first.
    if (stored.status == "done") return {200, view(stored, false)};
    std::vector<Result> results;
    for (const auto& character : stored.characters) {
        // Results follow the stored characters' order, not the report's. Each lookup succeeds,
        // because the id sets were found equal.
        auto match = std::find_if(given.begin(), given.end(), [&](const Json& entry) {
            return entry["dravellCharacterId"] == character.dravellCharacterId;
        });
        results.push_back({character.dravellCharacterId, (*match)["outcome"]});
    }
    stored.results = std::move(results);
    stored.status = "done";
    return {200, view(stored, false)};
}

}  // namespace tolvane
