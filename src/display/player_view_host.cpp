/*
 * Turns the game master's published combat state and single rolls into a filtered view for paired
 * player displays, and answers their polls. publish validates the body and refuses monster
 * hit-point numbers by blanking what is held. Otherwise it stores a Held built by sanitize and
 * combatant, which copy only fields on an allow-list. receiveRoll keeps one cleaned roll. render
 * builds the view from the held state, the game master's liveness and the roll's remaining time.
 * It raises revision_ only when a canonical fingerprint changes, and it records a RenderKey so
 * that state() can answer "unchanged" without rendering.
 */
#include "display/player_view_host.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/json.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "net/device_guard.hpp"

namespace tolvane {

namespace {

// Size caps: conditions kept per combatant, dice examined per roll, values allowed per die, and
// UTF-16 units allowed in an order id.
constexpr std::size_t maxConditions = 24;
constexpr std::size_t maxDiceExamined = 40;
constexpr std::size_t maxDieValues = 100;
constexpr std::size_t maxOrderIdUnits = 100;

// Milliseconds in [0, maxRemainingMs]; rounded and clamped in double before converting, so
// any finite input (1e300 included) stays defined.
std::int64_t clampedMillis(double ms) {
    const double rounded = std::round(ms);
    const double top = static_cast<double>(FraymarkPlayerViewHost::maxRemainingMs);
    // The negated test also sends NaN to 0. For example, 1500.4 gives 1500, and -3 gives 0.
    if (!(rounded > 0)) return 0;
    if (rounded > top) return FraymarkPlayerViewHost::maxRemainingMs;
    return static_cast<std::int64_t>(rounded);
}

std::string cleanText(const Json* value, std::int64_t limit) {
    return FraymarkDeviceGuard::cleanText(value, limit);
}

// Code points above U+FFFF count as two units, as a surrogate pair would, so one ASCII letter
// followed by one such code point gives 3. The loop relies on decodeAt advancing pos.
std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    std::size_t pos = 0;
    while (pos < utf8.size()) units += text::decodeAt(utf8, pos) > 0xFFFF ? 2 : 1;
    return units;
}

// Accepts 16 to 80 characters, each a hex digit in either case or a hyphen.
bool isRollId(std::string_view id) {
    if (id.size() < 16 || id.size() > 80) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
               c == '-';
    });
}

std::optional<std::int64_t> integerIn(const Json* value, std::int64_t low, std::int64_t high) {
    auto i = json::integer(value);
    if (!i || *i < low || *i > high) return std::nullopt;
    return i;
}

// The returned pointer points into value and is valid only while that Json lives.
const std::string* textOf(const Json* value) {
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

Json errorBody(std::string_view code, std::string_view sentence) {
    return Json{{"code", code}, {"error", sentence}};
}

// Any state other than live or outdated is shown as "away".
const char* gmText(FraymarkPlayerViewHost::GmState gm) {
    switch (gm) {
        case FraymarkPlayerViewHost::GmState::live:
            return "live";
        case FraymarkPlayerViewHost::GmState::outdated:
            return "outdated";
        default:
            return "away";
    }
}

Json nullable(const std::optional<double>& v) {
    return v ? Json(*v) : Json(nullptr);
}
Json nullable(const std::optional<std::int64_t>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// Empty when there is no index or the index is past the end of combatants.
std::optional<std::string> FraymarkPlayerViewHost::Held::active() const {
    if (!activeIndex || *activeIndex >= combatants.size()) return std::nullopt;
    return combatants[*activeIndex]["id"].get<std::string>();
}

FraymarkPlayerViewHost::FraymarkPlayerViewHost(WallClock now) : now_(std::move(now)) {}

// ---- helpers of the sanitizer ----

std::string FraymarkPlayerViewHost::kind(const Json* value) {
    const std::string* s = textOf(value);
    if (s == nullptr || s->empty() || s->size() > 20) return "enemy";
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    if (!lower((*s)[0])) return "enemy";
    for (char c : *s) {
        if (!lower(c) && !(c >= '0' && c <= '9') && c != '-') return "enemy";
    }
    return *s;
}

bool FraymarkPlayerViewHost::numeric(std::string_view kind) {
    return std::find(numericKinds.begin(), numericKinds.end(), kind) != numericKinds.end();
}

// Only an npc whose ally member is exactly true counts as an ally. Truthy values such as 1 do not.
bool FraymarkPlayerViewHost::ally(const Json& object, std::string_view kind) {
    return kind == "npc" && json::exactTrue(json::member(object, "ally"));
}

bool FraymarkPlayerViewHost::showsNumbers(const Json& object, std::string_view kind) {
    return numeric(kind) || ally(object, kind);
}

// max must be 1..100000, current 0..max, and temp 0..100000. If any one fails, the whole hp is
// dropped, so {current 12, max 10} yields nothing.
std::optional<Json> FraymarkPlayerViewHost::validHP(const Json* value) {
    if (value == nullptr || !value->is_object()) return std::nullopt;
    const auto max = integerIn(json::member(*value, "max"), 1, 100000);
    if (!max) return std::nullopt;
    const auto current = integerIn(json::member(*value, "current"), 0, *max);
    const auto temp = integerIn(json::member(*value, "temp"), 0, 100000);
    if (!current || !temp) return std::nullopt;
    return Json{{"current", *current}, {"max", *max}, {"temp", *temp}};
}

std::optional<Json> FraymarkPlayerViewHost::validHealth(const Json* value) {
    // Exactly two members are required, so an extra member is rejected. fill must be a multiple of
    // 25 in 0..100, so 50 passes and 60 fails.
    if (value == nullptr || !value->is_object() || value->size() != 2) return std::nullopt;
    const std::string* band = textOf(json::member(*value, "band"));
    const auto fill = json::integer(json::member(*value, "fill"));
    if (band == nullptr || (*band != "green" && *band != "yellow" && *band != "red")) {
        return std::nullopt;
    }
    if (!fill || *fill < 0 || *fill > 100 || *fill % 25 != 0) return std::nullopt;
    return Json{{"band", *band}, {"fill", *fill}};
}

// Only entries that would not show numbers are inspected, and non-objects are skipped. Any raw
// hit-point key counts as carrying numbers. So does a health value that fails validation, since it
// could hide numbers in another shape.
bool FraymarkPlayerViewHost::monsterCarriesHP(const Json& roster) {
    for (const auto& entry : roster) {
        if (!entry.is_object()) continue;
        if (showsNumbers(entry, kind(json::member(entry, "kind")))) continue;
        for (const char* key : {"hp", "current", "max", "temp"}) {
            if (entry.contains(key)) return true;
        }
        const Json* health = json::member(entry, "health");
        if (health != nullptr && !validHealth(health)) return true;
    }
    return false;
}

// Builds the outgoing record from an allow-list of fields. position is 1-based, taken from the
// combatant's place in the kept order.
Json FraymarkPlayerViewHost::combatant(const Json& object, const std::string& id,
                                       std::int64_t position) {
    const std::string kindWord = kind(json::member(object, "kind"));
    Json record = Json::object();
    record["id"] = id;
    record["position"] = position;
    record["name"] = cleanText(json::member(object, "name"), 80);
    record["kind"] = kindWord;
    if (ally(object, kindWord)) record["ally"] = true;

    const Json* initiative = json::member(object, "initiative");
    if (auto n = json::number(initiative); n && std::fabs(*n) <= 100000) {
        // Kept only when it is a number with magnitude up to 100000. A string or anything out of
        // range leaves initiative out.
        record["initiative"] = *initiative;  // as it came: an integer stays an integer
    }

    // Kinds that show numbers get exact hit points. All others get only a health band, and any hp
    // they carry is never copied.
    if (showsNumbers(object, kindWord)) {
        if (auto hp = validHP(json::member(object, "hp"))) record["hp"] = std::move(*hp);
    } else if (auto health = validHealth(json::member(object, "health"))) {
        record["health"] = std::move(*health);
    }

    const bool character = kindWord == "character";
    if (const Json* conditions = json::member(object, "conditions");
        conditions != nullptr && conditions->is_array()) {
        Json kept = Json::array();
        for (const auto& c : *conditions) {
            // At most 24 conditions are kept, and later ones are ignored.
            if (kept.size() == maxConditions) break;
            if (!c.is_object()) continue;
            // Conditions the game master hid stay hidden; a character's own are always shown.
            if (!character && c.contains("visible") &&
                !json::exactTrue(json::member(c, "visible"))) {
                continue;
            }
            std::string name = cleanText(json::member(c, "name"), 40);
            // A condition whose name cleans to empty text is dropped.
            if (name.empty()) continue;
            // rounds outside 1..999, or missing, is sent as null.
            const auto rounds = integerIn(json::member(c, "rounds"), 1, 999);
            kept.push_back(Json{{"name", std::move(name)}, {"rounds", nullable(rounds)}});
        }
        if (!kept.empty()) record["conditions"] = std::move(kept);
    }

    if (character) {
        if (const Json* c = json::member(object, "concentration"); c != nullptr && c->is_object()) {
            std::string label = cleanText(json::member(*c, "label"), 60);
            if (!label.empty()) record["concentration"] = Json{{"label", std::move(label)}};
        }
        if (const Json* d = json::member(object, "deathSaves"); d != nullptr && d->is_object()) {
            // Missing or non-integer counts read as 0, and others are clamped to 0..3, so 5
            // becomes 3 and -1 becomes 0.
            const auto saves = [&](const char* key) {
                return std::clamp<std::int64_t>(json::integer(json::member(*d, key)).value_or(0), 0,
                                                3);
            };
            record["deathSaves"] = Json{{"successes", saves("successes")},
                                        {"failures", saves("failures")},
                                        {"stable", json::exactTrue(json::member(*d, "stable"))},
                                        {"dead", json::exactTrue(json::member(*d, "dead"))}};
        }
    }
    return record;
}

// order decides both which combatants appear and their positions. Non-string ids, ids over 100
// UTF-16 units, repeats, and ids absent from roster are skipped. With order ["a","x","a","b"] and
// roster entries a and b, the result is a at position 1 and b at position 2.
FraymarkPlayerViewHost::Held FraymarkPlayerViewHost::sanitize(const Json& state, const Json& roster,
                                                              const Json& order, bool wholeOrder) {
    // The first roster object with a given id is the one used.
    std::unordered_map<std::string_view, const Json*> byId;
    for (const auto& entry : roster) {
        if (const std::string* id =
                entry.is_object() ? textOf(json::member(entry, "id")) : nullptr) {
            byId.try_emplace(*id, &entry);
        }
    }

    Held held;
    // Holds views into order, which outlives this call.
    std::unordered_set<std::string_view> taken;
    for (const auto& element : order) {
        const std::string* id = textOf(&element);
        if (id == nullptr) continue;
        const std::size_t units = utf16Length(*id);
        if (units < 1 || units > maxOrderIdUnits || taken.count(*id) != 0) continue;
        auto found = byId.find(*id);
        if (found == byId.end()) continue;
        taken.insert(*id);
        held.combatants.push_back(
            combatant(*found->second, *id, static_cast<std::int64_t>(held.combatants.size()) + 1));
    }

    // The active id counts only if it survived filtering. Otherwise activeIndex stays empty.
    if (const std::string* active = textOf(json::member(state, "active"))) {
        for (std::size_t i = 0; i < held.combatants.size(); ++i) {
            if (held.combatants[i]["id"].get_ref<const std::string&>() == *active) {
                held.activeIndex = i;
                break;
            }
        }
    }
    // live needs an exactly-true flag and a found active combatant.
    held.live = json::exactTrue(json::member(state, "live")) && held.activeIndex.has_value();
    // round defaults to 1 when it is missing or outside 1..100000.
    held.round = integerIn(json::member(state, "round"), 1, 100000).value_or(1);
    held.duration = integerIn(json::member(state, "duration"), 1, 86400);
    // deadline is compared with the wall clock in render. paused is in seconds, which render
    // multiplies by 1000, and it is limited to one day.
    held.deadline = json::number(json::member(state, "deadline"));
    if (auto paused = json::number(json::member(state, "paused"));
        paused && *paused >= 0 && *paused <= 86400) {
        held.paused = paused;
    }
    held.wholeOrder = wholeOrder;
    return held;
}

std::optional<Json> FraymarkPlayerViewHost::cleanRoll(const Json& roll) {
    const std::string* id = textOf(json::member(roll, "id"));
    // The id, a non-empty title and an integer total in 0..100000 are required. Dice are filtered
    // instead of causing a rejection.
    if (id == nullptr || !isRollId(*id)) return std::nullopt;
    std::string title = cleanText(json::member(roll, "title"), 120);
    if (title.empty()) return std::nullopt;
    const auto total = integerIn(json::member(roll, "total"), 0, 100000);
    if (!total) return std::nullopt;

    Json dice = Json::array();
    if (const Json* given = json::member(roll, "dice"); given != nullptr && given->is_array()) {
        // Only the first 40 entries are looked at, however long the array is.
        const std::size_t examined = std::min(given->size(), maxDiceExamined);
        for (std::size_t i = 0; i < examined; ++i) {
            const Json& die = (*given)[i];
            if (!die.is_object()) continue;
            const auto sides = integerIn(json::member(die, "sides"), 2, 100);
            const Json* values = json::member(die, "values");
            if (!sides || values == nullptr || !values->is_array() ||
                values->size() > maxDieValues) {
                continue;
            }
            Json kept = Json::array();
            for (const auto& v : *values) {
                const auto face = integerIn(&v, 0, 100000);
                // One bad value stops the copy. The size check below then drops the whole die
                // rather than keeping it partly.
                if (!face) break;
                kept.push_back(*face);
            }
            if (kept.size() != values->size()) continue;
            dice.push_back(Json{{"sides", *sides}, {"values", std::move(kept)}});
        }
    }

    // success is sent as null unless it is a real boolean.
    const auto success = json::boolean(json::member(roll, "success"));
    return Json{{"id", *id},
                {"character", cleanText(json::member(roll, "character"), 80)},
                {"title", std::move(title)},
                {"total", *total},
                {"dice", std::move(dice)},
                {"outcome", cleanText(json::member(roll, "outcome"), 500)},
                {"success", success ? Json(*success) : Json(nullptr)},
                {"criticalFailure", json::exactTrue(json::member(roll, "criticalFailure"))}};
}

// ---- publish and roll intake ----

Answer FraymarkPlayerViewHost::tooLarge() {
    return {413, FraymarkDeviceGuard::tooLarge()};
}

Answer FraymarkPlayerViewHost::publish(std::string_view body) {
    // The size is checked before parsing, so oversized bodies are never parsed.
    if (body.size() > publishBodyBytes) return tooLarge();
    const auto doc = json::parseObject(body);
    const Json* state = doc ? json::member(*doc, "state") : nullptr;
    const Json* roster = state != nullptr ? json::member(*state, "roster") : nullptr;
    const Json* order = state != nullptr ? json::member(*state, "order") : nullptr;
    const auto wholeOrder =
        doc ? json::boolean(json::member(*doc, "showWholeOrder")) : std::nullopt;
    // A missing or non-boolean showWholeOrder is rejected like a malformed state.
    if (!doc || !wholeOrder || state == nullptr || !state->is_object() || roster == nullptr ||
        !roster->is_array() || order == nullptr || !order->is_array()) {
        return {400, errorBody("bad-request", "The player display update is not valid.")};
    }
    if (roster->size() > maxCombatants || order->size() > maxCombatants) {
        return {400, errorBody("too-many-combatants",
                               "The player display holds at most 200 combatants.")};
    }
    // Any narration member is refused, even one that is null.
    if (doc->contains("narration")) {
        return {400, errorBody("narration-not-allowed",
                               "Narration is shown on the computer player window only, not on "
                               "phones or tablets.")};
    }
    if (monsterCarriesHP(*roster)) {
        // Fail closed: whatever the devices showed may be stale, but numbers never leak.
        held_.reset();
        roll_.reset();
        // outdated_ makes gmAt report outdated until a later valid publish, or clear, resets it.
        outdated_ = true;
        lastPublishAt_.reset();
        changed();
        // Rendering here advances revision_ if the view changed, so the revision returned below
        // matches what a poll would see.
        view();
        return {422, errorBody("monster-hp",
                               "A monster arrived with hit-point numbers. Update Fraymark.")};
    }
    // A successful publish replaces the held state whole. Nothing from the previous publish is
    // merged in.
    held_ = sanitize(*state, *roster, *order, *wholeOrder);
    outdated_ = false;
    lastPublishAt_ = now_();
    changed();
    view();
    return {200, Json{{"revision", revision_}}};
}

Answer FraymarkPlayerViewHost::receiveRoll(std::string_view body) {
    if (body.size() > rollBodyBytes) return tooLarge();
    const auto doc = json::parseObject(body);
    const Json* given = doc ? json::member(*doc, "roll") : nullptr;
    auto record = given != nullptr && given->is_object() ? cleanRoll(*given) : std::nullopt;
    if (!record) return {400, errorBody("bad-roll", "The roll is not valid.")};
    std::string id = (*record)["id"].get<std::string>();
    // A repeated roll keeps its first arrival, so resending does not restart its display time.
    if (!roll_ || roll_->id != id) {
        roll_ = HeldRoll{std::move(*record), std::move(id), now_()};
        changed();
    }
    view();
    return {200, Json{{"revision", revision_}}};
}

// ---- rendering and polling ----

FraymarkPlayerViewHost::GmState FraymarkPlayerViewHost::gmAt(std::int64_t now) const {
    // An outdated publish overrides everything. Otherwise the game master counts as live only
    // within gmAwayAfterMs of the last good publish.
    if (outdated_) return GmState::outdated;
    if (!held_ || !lastPublishAt_) return GmState::away;
    return saturatingSub(now, *lastPublishAt_) <= gmAwayAfterMs ? GmState::live : GmState::away;
}

std::string FraymarkPlayerViewHost::gm() const {
    return gmText(gmAt(now_()));
}

std::optional<std::int64_t> FraymarkPlayerViewHost::rollLeftAt(std::int64_t now) const {
    if (!roll_) return std::nullopt;
    // The time left is rollShowMs minus the time elapsed since the roll arrived. Once it reaches
    // zero or below, the roll stops being shown.
    const std::int64_t left = saturatingSub(rollShowMs, saturatingSub(now, roll_->receivedAt));
    if (left <= 0) return std::nullopt;
    return left;
}

Json FraymarkPlayerViewHost::view() {
    return render(now_());
}

Json FraymarkPlayerViewHost::render(std::int64_t now) {
    const GmState gm = gmAt(now);
    Json view = Json::object();
    view["format"] = "tolvane-fraymark-display";
    view["version"] = 1;
    view["gm"] = gmText(gm);
    // These defaults make every key present in each view, even when nothing is held or play is not
    // live.
    view["live"] = false;
    view["round"] = nullptr;
    view["active"] = nullptr;
    view["timer"] = nullptr;
    view["wholeOrder"] = false;
    view["orderLength"] = 0;
    view["order"] = Json::array();
    // timerSource goes only into the fingerprint, so a changed deadline or pause raises the
    // revision even though those raw values are not sent.
    Json timerSource{{"deadline", nullptr}, {"paused", nullptr}, {"duration", nullptr}};

    std::optional<std::int64_t> remainingMs;
    if (held_) {
        view["round"] = held_->round;
        view["wholeOrder"] = held_->wholeOrder;
        timerSource = Json{{"deadline", nullable(held_->deadline)},
                           {"paused", nullable(held_->paused)},
                           {"duration", nullable(held_->duration)}};
        // The order and active combatant are shown only while play is live with an active index in
        // range.
        if (held_->live && held_->activeIndex && *held_->activeIndex < held_->combatants.size()) {
            const auto& all = held_->combatants;
            const std::size_t active = *held_->activeIndex;
            view["live"] = true;
            view["active"] = all[active]["id"];
            view["orderLength"] = all.size();
            Json& order = view["order"];
            if (held_->wholeOrder) {
                for (const auto& record : all) order.push_back(record);
            } else {
                // Without the whole order, the view shows the active combatant and the next two,
                // wrapping around. With 5 combatants and active index 3, it shows indices 3, 4 and
                // 0.
                const std::size_t shown = std::min<std::size_t>(all.size(), 3);
                for (std::size_t k = 0; k < shown; ++k) {
                    order.push_back(all[(active + k) % all.size()]);
                }
            }
            const bool characterTurn = all[active]["kind"] == "character";
            // A timer is shown only when the game master is live, a character is acting, a
            // duration is set, and there is a deadline or a pause. A deadline takes precedence and
            // means the timer is running.
            if (gm == GmState::live && characterTurn && held_->duration &&
                (held_->deadline || held_->paused)) {
                const bool running = held_->deadline.has_value();
                // With a deadline of now + 12345.6, the remaining time is 12346 ms. A pause of 2.5
                // seconds gives 2500 ms.
                remainingMs = running ? clampedMillis(*held_->deadline - static_cast<double>(now))
                                      : clampedMillis(*held_->paused * 1000.0);
                view["timer"] = Json{{"running", running}, {"durationSeconds", *held_->duration}};
            }
        }
    }

    const auto rollLeft = rollLeftAt(now);
    view["roll"] = rollLeft ? roll_->value : Json(nullptr);

    view["timerSource"] = std::move(timerSource);
    // The fingerprint is taken before revision, serverNow, remainingMs and expiresInMs are added.
    // A ticking clock alone therefore never raises the revision.
    std::string fingerprint = json::canonical(view);
    view.erase("timerSource");
    if (!lastComputed_ || *lastComputed_ != fingerprint) {
        lastComputed_ = std::move(fingerprint);
        ++revision_;
    }
    // This records which game-master state and roll visibility the stored fingerprint assumed, for
    // state() to compare against.
    lastKey_ = RenderKey{generation_, gm, rollLeft.has_value()};

    view["revision"] = revision_;
    view["serverNow"] = now;
    if (remainingMs) view["timer"]["remainingMs"] = *remainingMs;
    if (rollLeft) view["roll"]["expiresInMs"] = *rollLeft;
    return view;
}

Answer FraymarkPlayerViewHost::state(const Json& request) {
    const Json* since = json::member(request, "since");
    const std::int64_t now = now_();
    // A null since always returns a full view.
    if (since != nullptr && since->is_null()) return {200, render(now)};
    const auto revision = json::integer(since);
    if (!revision || *revision < 0) {
        return {400, errorBody("bad-request", "since must be a revision or null.")};
    }
    // When nothing the fingerprint depends on has moved since the last rendering, rendering
    // again would give the same fingerprint and leave the revision where it is: the unchanged
    // answer needs no rendering at all.
    const RenderKey key{generation_, gmAt(now), rollLeftAt(now).has_value()};
    const bool sameAsLast = lastComputed_ && lastKey_ && *lastKey_ == key;
    // When the key has moved, this renders, which may raise revision_, and then compares the
    // client's revision with the possibly new one. A client at 7 whose roll just expired gets
    // revision 8 and a full view. A client that already matches gets the short answer.
    if (!sameAsLast || *revision != revision_) {
        Json view = render(now);
        if (*revision != revision_) return {200, std::move(view)};
    }
    return {200, Json{{"revision", revision_}, {"unchanged", true}}};
}

// Unlike the monster-hp path, this clears outdated_, so the game master reads as away afterwards.
void FraymarkPlayerViewHost::clear() {
    held_.reset();
    roll_.reset();
    outdated_ = false;
    lastPublishAt_.reset();
    changed();
    view();
}

}  // namespace tolvane
