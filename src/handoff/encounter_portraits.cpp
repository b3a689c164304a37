#include "handoff/encounter_portraits.hpp"

#include <algorithm>
#include <set>

#include "handoff/party_handoff.hpp"

namespace tolvane {

Json toJson(const EncounterPortrait& entry) {
    return {{"portrait", entry.portrait}, {"instanceIds", entry.instanceIds}};
}

Json toJson(const std::vector<EncounterPortrait>& entries) {
    Json out = Json::array();
    for (const auto& entry : entries) out.push_back(toJson(entry));
    return out;
}

std::vector<EncounterPortrait> EncounterPortraits::take(Json& body, bool& removed) {
    removed = false;
    std::vector<EncounterPortrait> entries;
    if (!body.is_object()) return entries;
    auto found = body.find("portraits");
    if (found == body.end()) return entries;
    Json given = std::move(*found);
    body.erase(found);
    removed = true;
    if (!given.is_array()) return entries;

    std::set<std::string_view> combatants;
    if (auto list = body.find("combatants"); list != body.end() && list->is_array()) {
        for (const Json& combatant : *list) {
            const Json* id = json::member(combatant, "instanceId");
            if (id && id->is_string()) combatants.insert(id->get_ref<const std::string&>());
        }
    }

    std::set<std::string> claimed;
    const std::size_t examined = std::min(given.size(), maxPictures);
    for (std::size_t i = 0; i < examined; ++i) {
        const Json& element = given[i];
        if (!element.is_object() || element.size() != 2) continue;
        const Json* ids = json::member(element, "instanceIds");
        if (!ids || !json::member(element, "portrait")) continue;
        auto picture = FraymarkPartyHandoff::cleanPortrait(json::member(element, "portrait"));
        if (!picture || !ids->is_array()) continue;
        std::vector<std::string> kept;
        for (const Json& id : *ids) {
            if (!id.is_string()) continue;
            const auto& text = id.get_ref<const std::string&>();
            if (combatants.count(text) && !claimed.count(text)) kept.push_back(text);
        }
        if (kept.empty()) continue;
        claimed.insert(kept.begin(), kept.end());
        entries.push_back({std::move(*picture), std::move(kept)});
    }
    return entries;
}

namespace {

std::size_t skipSpace(std::string_view text, std::size_t at) {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    return at;
}

// The position just after the string that opens at `at`, or npos.
std::size_t skipString(std::string_view text, std::size_t at) {
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\') {
            ++at;
        } else if (text[at] == '"') {
            return at + 1;
        }
    }
    return std::string_view::npos;
}

// False only when the text cannot hold a top-level "portraits" key: it is no object, or it
// is one whose keys, read without escapes, are all others. Values are skipped by counting
// brackets outside strings, which is exact for valid JSON; for invalid JSON any answer is
// right, since such a body comes back unchanged either way. Anything unusual says true and
// leaves the decision to the parser.
bool mayHavePortraits(std::string_view text) {
    std::size_t at = 0;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") at = 3;
    at = skipSpace(text, at);
    if (at >= text.size() || text[at] != '{') return false;
    at = skipSpace(text, at + 1);
    if (at < text.size() && text[at] == '}') return false;
    while (at < text.size()) {
        if (text[at] != '"') return true;
        const std::size_t end = skipString(text, at);
        if (end == std::string_view::npos) return false;
        const std::string_view key = text.substr(at + 1, end - at - 2);
        if (key == "portraits" || key.find('\\') != std::string_view::npos) return true;
        at = skipSpace(text, end);
        if (at >= text.size() || text[at] != ':') return true;
        int depth = 0;
        for (++at; at < text.size(); ++at) {
            const char c = text[at];
            if (c == '"') {
                at = skipString(text, at);
                if (at == std::string_view::npos) return false;
                --at;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
        }
        if (at >= text.size() || text[at] == '}') return false;
        if (text[at] != ',') return true;
        at = skipSpace(text, at + 1);
    }
    return false;
}

}  // namespace

EncounterPortraits::Split EncounterPortraits::split(std::string_view body) {
    Split result;
    // Most bodies carry no pictures; those come back as they are without being parsed.
    if (!mayHavePortraits(body)) {
        result.body = std::string(body);
        return result;
    }
    auto parsed = json::parse(body);
    bool removed = false;
    if (parsed) result.portraits = take(*parsed, removed);
    if (!removed) {
        result.body = std::string(body);
        return result;
    }
    result.body = json::write(*parsed);
    // "{}" stands for a value that cannot be written; an empty object writes the same bytes.
    if (result.body == "{}" && !parsed->empty()) result.body = std::string(body);
    return result;
}

void EncounterPortraitInbox::keep(const std::string& operationId,
                                  std::vector<EncounterPortrait> list) {
    if (list.empty()) return;
    drop(operationId);
    order_.push_back(operationId);
    pictures_[operationId] = std::move(list);
    while (order_.size() > maxOperations) {
        pictures_.erase(order_.front());
        order_.erase(order_.begin());
    }
}

const std::vector<EncounterPortrait>* EncounterPortraitInbox::get(
    const std::string& operationId) const {
    auto found = pictures_.find(operationId);
    return found == pictures_.end() ? nullptr : &found->second;
}

void EncounterPortraitInbox::drop(const std::string& operationId) {
    auto at = std::find(order_.begin(), order_.end(), operationId);
    if (at == order_.end()) return;
    order_.erase(at);
    pictures_.erase(operationId);
}

void EncounterPortraitInbox::clear() {
    order_.clear();
    pictures_.clear();
}

}  // namespace tolvane
