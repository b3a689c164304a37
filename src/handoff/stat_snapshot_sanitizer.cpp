/*
 * Encounter bodies flow from sanitizeEncounterBody, which parses them, to sanitizeCombatants,
 * which hands each combatant's snapshot to sanitize. sanitize builds a fresh object field by
 * field, using cleanText for texts and the local helpers for scores and sections. It then drops
 * features from the end until the written block fits. Every member is static and no state is
 * shared, so calls need no order.
 */
#include "handoff/stat_snapshot_sanitizer.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace tolvane {

namespace {

using Sanitizer = StatSnapshotSanitizer;

// Unicode space, line and paragraph separators as ICU classifies them; used only for characters at
// or above 0x80.
bool isSeparatorCategory(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// White space and line breaks, but not TAB: a tab at either end is then refused as a control.
bool isTrimmed(char32_t c) {
    // NEL (0x85) is tested here because the ASCII cutoff just below would otherwise reject it.
    if (c == U' ' || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    if (c < 0x80) return false;
    return isSeparatorCategory(c);
}

// Characters within the limit; a text no longer in bytes than the limit needs no count.
bool withinCharacters(std::string_view text, std::size_t limit) {
    // Every character takes at least one byte, so 8 bytes against a limit of 8 passes uncounted;
    // 12 bytes against 8 is counted, and six two-byte letters still pass.
    return text.size() <= limit || text::graphemeCount(text) <= limit;
}

// Whole-valued and within 1...30; a Boolean, a string or a fraction is no score.
std::optional<std::int64_t> abilityScore(const Json& value) {
    // 0 and 31 are refused; 1 and 30 are kept.
    auto score = json::int64(value);
    if (!score || *score < Sanitizer::abilityMin || *score > Sanitizer::abilityMax)
        return std::nullopt;
    return score;
}

// Only an exact, case-sensitive match with one of the five section words counts; a missing or
// non-string value is refused.
bool isSection(const Json* value) {
    if (!value || !value->is_string()) return false;
    const auto& word = value->get_ref<const std::string&>();
    return std::find(Sanitizer::sections.begin(), Sanitizer::sections.end(), word) !=
           Sanitizer::sections.end();
}

}  // namespace

// "srd-5" passes, "-srd" fails at its first character, and "SRD" fails because capitals are not
// allowed; the 64 limit covers the whole text.
bool StatSnapshotSanitizer::isRuleset(std::string_view text) {
    if (text.empty() || text.size() > rulesetMaxLength) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        const bool punctuation = c == '.' || c == '_' || c == ':' || c == '-';
        if (!alnum && (i == 0 || !punctuation)) return false;
    }
    return true;
}

// Trimming comes first, so surrounding spaces count neither toward the limit nor toward emptiness.
// A leading tab is not trimmed and is refused by the control test.
std::optional<std::string> StatSnapshotSanitizer::cleanText(const Json* value, std::size_t limit) {
    if (!value || !value->is_string()) return std::nullopt;
    const std::string_view trimmed =
        text::trimWhere(value->get_ref<const std::string&>(), &isTrimmed);
    if (trimmed.empty() || !withinCharacters(trimmed, limit)) return std::nullopt;
    if (text::hasControlCharacter(trimmed)) return std::nullopt;
    return std::string(trimmed);
}

// An empty object is refused before any field is read; the format must equal the constant exactly.
std::optional<Json> StatSnapshotSanitizer::sanitize(const Json* value) {
    if (!value || !value->is_object() || value->empty()) return std::nullopt;
    const Json* givenFormat = json::member(*value, "format");
    if (!givenFormat || !givenFormat->is_string() ||
        givenFormat->get_ref<const std::string&>() != format)
        return std::nullopt;

    Json result = {{"format", format}};
    // A ruleset that fails isRuleset is left out silently rather than refusing the block.
    if (const Json* ruleset = json::member(*value, "ruleset");
        ruleset && ruleset->is_string() && isRuleset(ruleset->get_ref<const std::string&>()))
        result["ruleset"] = *ruleset;

    for (const auto& [key, limit] : textLimits) {
        if (auto text = cleanText(json::member(*value, key), limit))
            result[std::string(key)] = std::move(*text);
    }

    if (const Json* abilities = json::member(*value, "abilities");
        abilities && abilities->is_object()) {
        Json scores = Json::object();
        for (auto key : abilityKeys) {
            const Json* given = json::member(*abilities, key);
            if (!given) continue;
            if (auto score = abilityScore(*given)) scores[std::string(key)] = *score;
        }
        // An abilities object with no valid score adds no key, so it cannot keep a block alive
        // alone.
        if (!scores.empty()) result["abilities"] = std::move(scores);
    }

    if (const Json* defenses = json::member(*value, "defenses");
        defenses && defenses->is_object()) {
        Json kept = Json::object();
        for (auto key : defenseKeys) {
            if (auto text = cleanText(json::member(*defenses, key), defenseLimit))
                kept[std::string(key)] = std::move(*text);
        }
        if (!kept.empty()) result["defenses"] = std::move(kept);
    }

    if (const Json* features = json::member(*value, "features"); features && features->is_array()) {
        Json kept = Json::array();
        // Only the first 24 entries are examined: a bad one among them is not replaced by the
        // 25th.
        const std::size_t examined = std::min(features->size(), maxFeatures);
        for (std::size_t i = 0; i < examined; ++i) {
            const Json& feature = (*features)[i];
            if (!feature.is_object()) continue;
            const Json* section = json::member(feature, "section");
            if (!isSection(section)) continue;
            auto name = cleanText(json::member(feature, "name"), featureNameLimit);
            if (!name) continue;
            // The section is copied as given, since isSection already matched it exactly.
            Json entry = {{"section", *section}, {"name", std::move(*name)}};
            if (auto text = cleanText(json::member(feature, "text"), featureTextLimit))
                entry["text"] = std::move(*text);
            kept.push_back(std::move(entry));
        }
        if (!kept.empty()) result["features"] = std::move(kept);
    }

    // Features go from the end, one by one, until the written block fits. A block that
    // cannot be written counts as too large.
    auto writtenSize = [](const Json& block) {
        return JsonWriter::writtenSize(block, true).value_or(maxBytes + 1);
    };
    std::size_t written = writtenSize(result);
    while (written > maxBytes && result.contains("features")) {
        Json& features = result["features"];
        features.erase(features.size() - 1);
        // The emptied key is removed so the loop ends; if the block is still too large, the check
        // below refuses it.
        if (features.empty()) result.erase("features");
        written = writtenSize(result);
    }
    // Format alone, or format plus ruleset, means nothing usable survived. For example, a block
    // whose other fields all fail has size 2 with a ruleset and is refused.
    const bool onlyIdentity = result.size() == (result.contains("ruleset") ? 2u : 1u);
    if (onlyIdentity || written > maxBytes) return std::nullopt;
    return result;
}

bool StatSnapshotSanitizer::sanitizeCombatants(Json& body) {
    if (!body.is_object()) return false;
    auto combatants = body.find("combatants");
    if (combatants == body.end() || !combatants->is_array()) return false;
    bool carried = false;
    for (Json& combatant : *combatants) {
        if (!combatant.is_object()) continue;
        auto snapshot = combatant.find("statSnapshot");
        if (snapshot == combatant.end()) continue;
        // This is set even when the snapshot is then removed, because the body has changed and
        // must be rewritten.
        carried = true;
        if (auto clean = sanitize(&*snapshot)) {
            *snapshot = std::move(*clean);
        } else {
            combatant.erase(snapshot);
        }
    }
    return carried;
}

std::string StatSnapshotSanitizer::sanitizeEncounterBody(std::string_view body) {
    auto parsed = json::parse(body);
    // A body that does not parse, or that carries no snapshot, is returned byte for byte.
    if (!parsed || !sanitizeCombatants(*parsed)) return std::string(body);
    std::string written = json::write(*parsed);
    // json::write gives "{}" only when the value cannot be written; this one has keys.
    if (written == "{}") return std::string(body);
    return written;
}

}  // namespace tolvane
