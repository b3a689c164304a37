// The table's conditions: what the game master's window shows for the characters that phones
// share, kept in memory and handed to each phone for its own characters.
#include <unicode/uchar.h>

#include "core/text.hpp"
#include "phone/phone_checks.hpp"
#include "phone/phone_session_host.hpp"

namespace tolvane {

namespace {

// The report's character list may hold at most this many elements; a longer list refuses the whole
// report rather than being cut.
constexpr std::size_t charactersMax = 60;
// One character with more conditions than this refuses the whole report, not just that character.
constexpr std::size_t conditionsMax = 24;
// The name and label limits are passed to text::graphemePrefix, so longer text is cut rather than
// refused.
constexpr std::size_t nameLimit = 40;
constexpr std::size_t labelLimit = 60;
// A rounds value outside 0 to 999 refuses its condition, and with it the whole report.
constexpr std::int64_t roundsMax = 999;

// Covers the C0 controls, DEL, the C1 controls and anything ICU counts as Unicode white space;
// cleanConditionText collapses each run of these into one space.
bool separator(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Every key of the object is one of `allowed`.
bool keysAmong(const Json& object, std::initializer_list<std::string_view> allowed) {
    // An empty object passes, and any key outside `allowed` fails, so unknown fields refuse the
    // input instead of being dropped.
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (auto key : allowed) known |= it.key() == key;
        if (!known) return false;
    }
    return true;
}

// Any fault returns nullopt, and cleanElement then refuses the whole report.
std::optional<Json> cleanCondition(const Json& condition) {
    if (!condition.is_object() || !keysAmong(condition, {"name", "rounds"})) return std::nullopt;
    const Json* name = json::member(condition, "name");
    if (!name || !name->is_string()) return std::nullopt;
    std::string cleaned =
        PhoneSessionHost::cleanConditionText(name->get_ref<const std::string&>(), nameLimit);
    // A name made only of separators cleans to the empty string and is refused.
    if (cleaned.empty()) return std::nullopt;
    // A rounds value that is missing or null is kept as JSON null, so every kept condition has
    // both keys.
    Json rounds = nullptr;
    if (const Json* sent = json::member(condition, "rounds"); sent && !sent->is_null()) {
        auto value = json::integer(*sent);
        if (!value || *value < 0 || *value > roundsMax) return std::nullopt;
        rounds = *value;
    }
    return Json{{"name", std::move(cleaned)}, {"rounds", std::move(rounds)}};
}

// The kept entry of one element: an empty object when it gives nothing to keep.
std::optional<Json> cleanElement(const Json& element, std::string& id) {
    // An element holding only a valid id passes but yields an empty entry.
    if (!element.is_object() || element.empty() ||
        !keysAmong(element, {"id", "conditions", "concentration"})) {
        return std::nullopt;
    }
    const Json* sentId = json::member(element, "id");
    if (!sentId || !sentId->is_string()) return std::nullopt;
    // The out-parameter is written before the id is checked; cleanConditions reads it only when an
    // entry comes back.
    id = sentId->get<std::string>();
    // The ids are ASCII, so bytes are characters.
    if (!phone_checks::hexId(id, 16, PhoneSessionHost::characterIdLimit)) return std::nullopt;

    Json entry = Json::object();
    if (const Json* conditions = json::member(element, "conditions")) {
        // Unlike concentration, a null list of conditions is refused.
        if (!conditions->is_array() || conditions->size() > conditionsMax) return std::nullopt;
        Json kept = Json::array();
        for (const auto& condition : *conditions) {
            auto cleaned = cleanCondition(condition);
            if (!cleaned) return std::nullopt;
            kept.push_back(std::move(*cleaned));
        }
        // An empty list adds no key, so {"id": ..., "conditions": []} yields an empty entry and
        // replaces nothing.
        if (!kept.empty()) entry["conditions"] = std::move(kept);
    }
    if (const Json* concentration = json::member(element, "concentration");
        concentration && !concentration->is_null()) {
        if (!concentration->is_object() || !keysAmong(*concentration, {"label"}))
            return std::nullopt;
        // A concentration object without a label is kept with an empty label.
        std::string label;
        if (const Json* sent = json::member(*concentration, "label")) {
            if (!sent->is_string()) return std::nullopt;
            label = PhoneSessionHost::cleanConditionText(sent->get_ref<const std::string&>(),
                                                         labelLimit);
        }
        entry["concentration"] = Json{{"label", std::move(label)}};
    }
    return entry;
}

}  // namespace

// Walks the text one code point at a time, with text::decodeAt advancing pos, and collapses each
// run of separators into one space; then cuts the result to `limit`. For example, "  Bless\n\tme "
// becomes "Bless me".
std::string PhoneSessionHost::cleanConditionText(std::string_view text, std::size_t limit) {
    std::string joined;
    joined.reserve(text.size());
    bool pendingSpace = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = text::decodeAt(text, pos);
        if (separator(c)) {
            // Separators before any kept character never set the flag, so leading space is
            // dropped; trailing space is dropped because the space is only written in front of a
            // later character.
            pendingSpace = !joined.empty();
            continue;
        }
        if (pendingSpace) joined += ' ';
        pendingSpace = false;
        // The code point's original bytes are copied, not re-encoded.
        joined.append(text.substr(start, pos - start));
    }
    return text::graphemePrefix(joined, limit);
}

// The body must be exactly {"characters": [...]}. One bad element refuses everything. A later
// element with the same id replaces an earlier one.
std::optional<std::map<std::string, Json>> PhoneSessionHost::cleanConditions(const Json& body) {
    if (!body.is_object() || body.size() != 1) return std::nullopt;
    const Json* characters = json::member(body, "characters");
    if (!characters || !characters->is_array() || characters->size() > charactersMax)
        return std::nullopt;
    std::map<std::string, Json> kept;
    for (const auto& element : *characters) {
        std::string id;
        auto entry = cleanElement(element, id);
        if (!entry) return std::nullopt;
        // An element with nothing to keep leaves an earlier one of the same id in place.
        if (!entry->empty()) kept[id] = std::move(*entry);
    }
    return kept;
}

Answer PhoneSessionHost::conditionsRefused() {
    return {400, Json{{"error",
                       "Send {characters: [...]} with the conditions the player window shows for "
                       "phone characters."}}};
}

// A missing Origin header becomes an empty view, which matches neither accepted origin.
bool PhoneSessionHost::fromGMWindow(const Request& request) {
    auto origin = request.headers.find("origin");
    const std::string_view sent =
        origin == request.headers.end() ? std::string_view() : std::string_view(origin->second);
    return request.local && (sent == "http://127.0.0.1:8766" || sent == "http://localhost:8766");
}

std::optional<std::map<std::string, Json>> PhoneSessionHost::readConditions(
    std::string_view bytes) {
    // The size is checked before parsing, so an oversized body is never parsed.
    if (bytes.size() > conditionsBodyLimit) return std::nullopt;
    auto body = json::parseObject(bytes);
    if (!body) return std::nullopt;
    return cleanConditions(*body);
}

// The window check comes first, so a request from anywhere else gets 403 even when its body is
// bad.
Answer PhoneSessionHost::conditions(bool fromWindow,
                                    std::optional<std::map<std::string, Json>> cleaned,
                                    std::int64_t now) {
    if (!fromWindow) {
        return {403, Json{{"error", "Send conditions from the local Fraymark GM window."}}};
    }
    if (!cleaned) return conditionsRefused();
    // Only characters shared now are kept; the report replaces the last one whole.
    std::erase_if(*cleaned,
                  [&](const auto& entry) { return !state_.characters.count(entry.first); });
    // tableConditionsAt_ records when this report arrived; ownTableConditions measures freshness
    // from it.
    tableConditions_ = std::move(*cleaned);
    tableConditionsAt_ = now;
    return {200, Json{{"characters", tableConditions_.size()}}};
}

// Returns nullopt when no report exists, when the report is stale, or when none of its characters
// belong to `digest`. Each item is a copy of the entry with "id" added.
std::optional<Json> PhoneSessionHost::ownTableConditions(const std::string& digest,
                                                         std::int64_t now) const {
    // A report time ahead of the clock counts as fresh.
    if (!tableConditionsAt_ || now - *tableConditionsAt_ > conditionsFreshMs) return std::nullopt;
    Json own = Json::array();
    for (const auto& [id, entry] : tableConditions_) {  // byte order of the ids
        auto character = state_.characters.find(id);
        if (character == state_.characters.end() || character->second.owner != digest) continue;
        Json item = entry;
        item["id"] = id;
        own.push_back(std::move(item));
    }
    // An empty result is returned as nullopt, not as an empty array.
    if (own.empty()) return std::nullopt;
    return own;
}

}  // namespace tolvane
