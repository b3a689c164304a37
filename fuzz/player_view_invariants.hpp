/*
 * Abort-on-failure checks that the fuzz targets apply to sanitized combatant records, rolls and
 * whole player views. requireView checks the view's keys, revision and timer, then calls
 * requireCombatant for each order entry with the entry's own position, and calls requireRoll when
 * a roll is present. requireClean checks each text by decoding it with text::decodeAt, the same
 * walk that scalars uses. Both record checks end by passing the record through the host's
 * sanitizer again and comparing the result with withoutCutSpace of the record. So cleaning must
 * give the same record a second time, except for one trailing space left where a text was cut.
 */
#pragma once
// What the player view promises devices, checked on every accepted input: only listed keys
// reach the view, every limit holds, texts are clean, and sanitizing a sanitized record again
// changes nothing. A broken promise aborts, which the fuzzer reports.
#include <cstdlib>
#include <set>
#include <string>

#include "core/json.hpp"
#include "core/text.hpp"
#include "display/player_view_host.hpp"
#include "net/device_guard.hpp"

namespace tolvane::fuzzing {

inline void require(bool ok) {
    if (!ok) std::abort();
}

// Counts code points rather than bytes, for example 1 for a two-byte "é". The loop ends only
// because decodeAt moves pos forward on each call.
inline std::size_t scalars(const std::string& s) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < s.size(); ++count) text::decodeAt(s, pos);
    return count;
}

// A non-object fails, and an empty object passes.
inline bool onlyKeys(const Json& object, const std::set<std::string>& allowed) {
    if (!object.is_object()) return false;
    for (const auto& item : object.items()) {
        if (allowed.count(item.key()) == 0) return false;
    }
    return true;
}

// A cleaned text: no separators, no doubled or leading space, within the limit. The cut comes
// after cleaning, so one trailing space is allowed.
inline void requireClean(const Json& value, std::size_t limit, bool nonEmpty) {
    require(value.is_string());
    const std::string& s = value.get_ref<const std::string&>();
    require(scalars(s) <= limit);
    require(!nonEmpty || !s.empty());
    require(s.empty() || s[0] != ' ');
    require(s.find("  ") == std::string::npos);
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t c = text::decodeAt(s, pos);
        // A plain space is allowed. C0 controls, DEL and the C1 range 0x7F–0x9F are rejected, as
        // is anything the device guard reports as JS whitespace.
        require(c == ' ' ||
                !(c < 0x20 || (c >= 0x7F && c <= 0x9F) || FraymarkDeviceGuard::isJSWhitespace(c)));
    }
}

// Texts cut just after a space end with it; cleaning them again drops it.
inline Json withoutCutSpace(Json record) {
    // Removes one trailing space byte only, and leaves non-strings untouched.
    const auto trim = [](Json& text) {
        if (!text.is_string()) return;
        auto s = text.get<std::string>();
        if (!s.empty() && s.back() == ' ') s.pop_back();
        text = s;
    };
    if (record.contains("name")) trim(record["name"]);
    if (record.contains("title")) trim(record["title"]);
    if (record.contains("character")) trim(record["character"]);
    if (record.contains("outcome")) trim(record["outcome"]);
    if (record.contains("concentration")) trim(record["concentration"]["label"]);
    if (record.contains("conditions")) {
        for (auto& c : record["conditions"]) trim(c["name"]);
    }
    return record;
}

inline void requireCombatant(const Json& r, std::size_t position) {
    using Host = FraymarkPlayerViewHost;
    require(onlyKeys(r, {"id", "position", "name", "kind", "ally", "initiative", "hp", "health",
                         "conditions", "concentration", "deathSaves"}));
    require(r.at("id").is_string());
    // The caller supplies the expected position: publish passes i + 1, and requireView passes the
    // entry's own field.
    require(r.at("position") == position);
    requireClean(r.at("name"), 80, false);
    const Json kind = r.at("kind");
    // The kind must already be in the form Host::kind returns for it.
    require(Host::kind(&kind) == kind.get<std::string>());
    const bool character = kind == "character";
    const bool ally = r.contains("ally");
    // ally may appear only as true, and only on an npc.
    require(!ally || (r["ally"] == true && kind == "npc"));
    // Presence by kind: a character or an allied npc may carry hp but not health. Any other kind
    // may carry health but not hp. Only a character may carry concentration or deathSaves.
    if (!character && !ally) require(!r.contains("hp"));
    if (character || ally) require(!r.contains("health"));
    if (!character) require(!r.contains("concentration") && !r.contains("deathSaves"));
    if (r.contains("hp")) require(Host::validHP(&r["hp"]) == r["hp"]);
    if (r.contains("health")) require(Host::validHealth(&r["health"]) == r["health"]);
    if (r.contains("initiative")) {
        const auto n = json::number(&r["initiative"]);
        require(n && *n >= -100000 && *n <= 100000);
    }
    if (r.contains("conditions")) {
        const Json& cs = r["conditions"];
        // When present, the list has between 1 and 24 conditions.
        require(cs.is_array() && !cs.empty() && cs.size() <= 24);
        for (const auto& c : cs) {
            require(onlyKeys(c, {"name", "rounds"}) && c.size() == 2);
            requireClean(c["name"], 40, true);
            const auto rounds = json::integer(&c["rounds"]);
            // rounds is either null or an integer from 1 to 999.
            require(c["rounds"].is_null() || (rounds && *rounds >= 1 && *rounds <= 999));
        }
    }
    if (r.contains("concentration")) {
        require(onlyKeys(r["concentration"], {"label"}));
        requireClean(r["concentration"]["label"], 60, true);
    }
    if (r.contains("deathSaves")) {
        const Json& d = r["deathSaves"];
        // All four keys must be present.
        require(onlyKeys(d, {"successes", "failures", "stable", "dead"}) && d.size() == 4);
        for (const char* k : {"successes", "failures"}) {
            const auto i = json::integer(&d[k]);
            require(i && *i >= 0 && *i <= 3);
        }
        require(d["stable"].is_boolean() && d["dead"].is_boolean());
    }
    // Sanitizing the record again gives the record (but for a space left by a cut).
    require(Host::combatant(r, r["id"], static_cast<std::int64_t>(position)) == withoutCutSpace(r));
}

inline void requireRoll(const Json& roll) {
    using Host = FraymarkPlayerViewHost;
    require(onlyKeys(roll, {"id", "character", "title", "total", "dice", "outcome", "success",
                            "criticalFailure", "expiresInMs"}));
    requireClean(roll.at("title"), 120, true);
    requireClean(roll.at("character"), 80, false);
    requireClean(roll.at("outcome"), 500, false);
    require(roll.at("success").is_null() || roll["success"].is_boolean());
    require(roll.at("criticalFailure").is_boolean());
    const auto total = json::integer(&roll.at("total"));
    require(total && *total >= 0 && *total <= 100000);
    require(roll.at("dice").is_array() && roll["dice"].size() <= 40);
    for (const auto& die : roll["dice"]) {
        require(onlyKeys(die, {"sides", "values"}) && die.size() == 2);
        const auto sides = json::integer(&die["sides"]);
        require(sides && *sides >= 2 && *sides <= 100);
        require(die["values"].is_array() && die["values"].size() <= 100);
        for (const auto& v : die["values"]) {
            const auto face = json::integer(&v);
            require(face && *face >= 0 && *face <= 100000);
        }
    }
    Json stored = roll;
    stored.erase("expiresInMs");
    // expiresInMs is erased before the roll is cleaned again, so the comparison covers only the
    // remaining keys.
    require(Host::cleanRoll(stored) == withoutCutSpace(stored));
}

// The whole view a device receives.
inline void requireView(const Json& view, std::int64_t revision) {
    // Exactly these 13 keys, each present.
    require(
        onlyKeys(view, {"format", "version", "gm", "live", "round", "active", "timer", "wholeOrder",
                        "orderLength", "order", "roll", "revision", "serverNow"}) &&
        view.size() == 13);
    require(view["revision"] == revision);
    require(view["gm"] == "live" || view["gm"] == "away" || view["gm"] == "outdated");
    require(view["order"].is_array() && view["order"].size() <= 200);
    // Starting at 0 means a whole order must run 1, 2, 3 and so on. A partial order may skip
    // positions.
    std::size_t previous = 0;
    for (const auto& r : view["order"]) {
        require(r.at("position").is_number_integer());
        const std::size_t position = r["position"].get<std::size_t>();
        requireCombatant(r, position);
        require(view["wholeOrder"] != true || position == previous + 1);
        previous = position;
    }
    if (!view["timer"].is_null()) {
        const Json& t = view["timer"];
        require(onlyKeys(t, {"running", "durationSeconds", "remainingMs"}) && t.size() == 3);
        const auto ms = json::integer(&t["remainingMs"]);
        // The remaining time is kept between 0 and maxRemainingMs.
        require(ms && *ms >= 0 && *ms <= FraymarkPlayerViewHost::maxRemainingMs);
    }
    if (!view["roll"].is_null()) requireRoll(view["roll"]);
}

}  // namespace tolvane::fuzzing
