/*
 * Tests how the player view is rendered for display devices: the full view's fields, the refusal
 * of bad `since` values, the three-record order window, the turn timer, the roll, and when the
 * game master reads live, away or outdated. Each test drives the fixture's `host` with publishes,
 * rolls and clears while moving the fixture clock `now`, then reads the result through `poll`,
 * `host.view()` or `host.state()`. Many tests check that the revision changes only when a device
 * would see something different, so an unchanged poll is answered without a full rendering.
 */
#include <gtest/gtest.h>

#include "player_view_fixture.hpp"

namespace tolvane {
namespace {

using Host = FraymarkPlayerViewHost;
using testing::PlayerViewFixture;

// Inherits the fixture as well as the gtest base, so each test can use `host`, `now`, `poll` and
// the body builders directly, and `*this` can be passed where a `PlayerViewFixture&` is expected.
class Render : public ::testing::Test, public PlayerViewFixture {
  protected:
    // Five combatants a..e; "e" is a monster, "c" an allied npc, the rest characters.
    static Json five() {
        return Json::array({entry("a", "character"), entry("b", "character"),
                            entry("c", "npc", {{"ally", true}}), entry("d", "character"),
                            entry("e", "enemy")});
    }
    // Collects the `id` of each record in order, so a window can be compared as a plain list of
    // names.
    static std::vector<std::string> ids(const Json& order) {
        std::vector<std::string> out;
        for (const auto& r : order) out.push_back(r["id"]);
        return out;
    }
    // Returns only the HTTP-like status of the publish, so a test can assert acceptance and then
    // read the effect separately through `view` or `revision`.
    int publishFight(Json state, const Json& roster = five(), bool wholeOrder = false) {
        return host.publish(body(roster, std::move(state), wholeOrder)).status;
    }
};

TEST_F(Render, FirstPollBeforeAnythingIsPublished) {
    // Nothing has been rendered yet, so this poll gives the first full view and assigns revision
    // 1, with `serverNow` taken from the fixture clock.
    const Json view = poll(nullptr);
    EXPECT_EQ(view, (Json{{"format", "tolvane-fraymark-display"},
                          {"version", 1},
                          {"gm", "away"},
                          {"live", false},
                          {"round", nullptr},
                          {"active", nullptr},
                          {"timer", nullptr},
                          {"wholeOrder", false},
                          {"orderLength", 0},
                          {"order", Json::array()},
                          {"roll", nullptr},
                          {"revision", 1},
                          {"serverNow", now}}));
    // Moving the clock changes nothing a device would see, so polling at revision 1, as an integer
    // or as the double 1.0, still gets the short unchanged answer.
    now += 1000;
    EXPECT_EQ(poll(1), (Json{{"revision", 1}, {"unchanged", true}}));
    EXPECT_EQ(poll(1.0), (Json{{"revision", 1}, {"unchanged", true}}));
}

TEST_F(Render, SinceMustBeARevisionOrNull) {
    const Json refused{{"code", "bad-request"}, {"error", "since must be a revision or null."}};
    // Each value is refused: a digit string, a negative number, a boolean, a fraction, an array,
    // an object, and 2^53, which is one past the largest integer a double holds exactly.
    for (const Json& since : {Json("3"), Json(-1), Json(true), Json(1.5), Json::array(),
                              Json::object(), Json(9007199254740992.0)}) {
        const auto answer = host.state(Json{{"since", since}});
        EXPECT_EQ(answer.status, 400) << since;
        EXPECT_EQ(answer.body, refused);
    }
    // An empty body has no `since` at all, and that is refused too; only an explicit null asks for
    // the full view.
    EXPECT_EQ(host.state(Json::object()).status, 400);
    EXPECT_EQ(host.revision(), 0);  // a refused poll renders nothing

    // The first rendering gives revision 1, and an identical second rendering keeps it.
    host.view();
    host.view();
    ASSERT_EQ(host.revision(), 1);
    publishFight({{"active", "a"}, {"live", true}});
    ASSERT_EQ(host.revision(), 2);
    EXPECT_EQ(poll(2.0), (Json{{"revision", 2}, {"unchanged", true}}));
    EXPECT_EQ(poll(-0.0)["format"], "tolvane-fraymark-display");  // -0 counts as 0
    // A device that polled a revision from before a restart gets the whole view.
    EXPECT_EQ(poll(99)["revision"], 2);
    EXPECT_EQ(poll(99)["format"], "tolvane-fraymark-display");
    // Polling an older revision gets the full view; with five combatants live, the window holds
    // three records.
    EXPECT_EQ(poll(1)["order"].size(), 3u);
    // 2^53-1 is still accepted as a revision, and being ahead of the current one it gets the full
    // view.
    EXPECT_EQ(poll(9007199254740991)["revision"], 2);
}

TEST_F(Render, OrderWindowWrapsAroundTheActiveCombatant) {
    ASSERT_EQ(publishFight({{"active", "e"}, {"live", true}}), 200);
    Json view = host.view();
    // With "e" last in the roster, the window wraps: it starts at the active combatant and
    // continues from the front, giving e, a, b, while `orderLength` still counts all five.
    EXPECT_EQ(ids(view["order"]), (std::vector<std::string>{"e", "a", "b"}));
    EXPECT_EQ(view["orderLength"], 5);
    EXPECT_EQ(view["active"], "e");
    EXPECT_TRUE(view["live"]);

    ASSERT_EQ(publishFight({{"active", "e"}, {"live", true}}, five(), true), 200);
    view = host.view();
    // In whole-order mode the list is all five in roster order, not rotated to start at the active
    // "e".
    EXPECT_EQ(ids(view["order"]), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(view["wholeOrder"], true);

    const Json two = Json::array({entry("a", "character"), entry("b", "enemy")});
    ASSERT_EQ(publishFight({{"active", "b"}, {"live", true}}, two), 200);
    // With only two combatants the window holds two records, starting at the active one.
    EXPECT_EQ(ids(host.view()["order"]), (std::vector<std::string>{"b", "a"}));

    // Held but not live: round and flag still go out, the order does not.
    ASSERT_EQ(publishFight({{"active", "a"}, {"round", 4}}, five(), true), 200);
    view = host.view();
    EXPECT_EQ(view["round"], 4);
    EXPECT_EQ(view["wholeOrder"], true);
    EXPECT_EQ(view["live"], false);
    EXPECT_EQ(view["active"], nullptr);
    EXPECT_EQ(view["orderLength"], 0);
    EXPECT_EQ(view["order"], Json::array());
    EXPECT_EQ(view["gm"], "live");
}

TEST_F(Render, TurnTimerOnlyForACharacterWhileTheGameMasterIsLive) {
    // A deadline 30 seconds after the current clock, so a shown timer is still running.
    const double deadline = static_cast<double>(now) + 30000;
    const struct {
        const char* what;
        Json state;
        bool shown;
    } cases[] = {
        {"character, deadline", {{"active", "a"}, {"duration", 60}, {"deadline", deadline}}, true},
        {"character, paused", {{"active", "a"}, {"duration", 60}, {"paused", 12}}, true},
        {"allied npc", {{"active", "c"}, {"duration", 60}, {"deadline", deadline}}, false},
        {"monster", {{"active", "e"}, {"duration", 60}, {"deadline", deadline}}, false},
        {"no duration", {{"active", "a"}, {"deadline", deadline}}, false},
        {"neither deadline nor paused", {{"active", "a"}, {"duration", 60}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own fixture with the same clock, so publishes from earlier cases
        // cannot affect later ones.
        PlayerViewFixture f;
        f.now = now;
        Json state = c.state;
        state["live"] = true;
        ASSERT_EQ(f.host.publish(body(five(), state)).status, 200);
        // The timer shows only when all of these hold: the active combatant is a character, a
        // duration is given, and there is a deadline or a paused value.
        EXPECT_EQ(!f.host.view()["timer"].is_null(), c.shown);
    }

    // Hidden while the game master is away or outdated.
    ASSERT_EQ(publishFight({{"active", "a"}, {"live", true}, {"duration", 60}, {"paused", 12}}),
              200);
    // One millisecond past the away threshold; the threshold itself still counts as live, as the
    // next test shows.
    now += Host::gmAwayAfterMs + 1;
    EXPECT_TRUE(host.view()["timer"].is_null());
    // This publish carries a roster but no fight state, and its status is not checked; the test
    // only needs the timer to stay hidden afterwards.
    host.publish(body(Json::array({entry("m", "enemy", {{"max", 1}})})));
    EXPECT_TRUE(host.view()["timer"].is_null());
}

TEST_F(Render, TimerRemainingIsRoundedAndClamped) {
    const double t = static_cast<double>(now);
    const struct {
        const char* what;
        Json state;
        bool running;
        std::int64_t remaining;
    } cases[] = {
        {"1500.4 ahead", {{"deadline", t + 1500.4}}, true, 1500},
        {"1500.5 ahead", {{"deadline", t + 1500.5}}, true, 1501},
        {"in the past", {{"deadline", t - 10}}, true, 0},
        {"two days ahead", {{"deadline", t + 2 * 86400000.0}}, true, 86400000},
        {"1e300", {{"deadline", 1e300}}, true, 86400000},
        {"-1e300", {{"deadline", -1e300}}, true, 0},
        {"largest double", {{"deadline", 1.7976931348623157e308}}, true, 86400000},
        {"paused 0.0005", {{"paused", 0.0005}}, false, 1},
        {"paused 90", {{"paused", 90}}, false, 90000},
        {"paused 86400", {{"paused", 86400}}, false, 86400000},
        {"both: the deadline wins", {{"deadline", t + 2000}, {"paused", 90}}, true, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json state = c.state;
        // `update` merges the shared fields over each case's own deadline or paused value, so the
        // case table lists only what differs.
        state.update(Json{{"active", "a"}, {"live", true}, {"duration", 45}});
        ASSERT_EQ(publishFight(state), 200);
        const Json timer = host.view()["timer"];
        // Remaining time is the deadline minus now, rounded half up (1500.5 gives 1501) and
        // clamped to between 0 and one day (86,400,000 ms). A paused value is in seconds and
        // becomes milliseconds the same way: 0.0005 s is 0.5 ms, which rounds to 1. When both are
        // given, the deadline wins and the timer is running.
        EXPECT_EQ(
            timer,
            (Json{{"running", c.running}, {"durationSeconds", 45}, {"remainingMs", c.remaining}}));
    }
}

TEST_F(Render, ExtremeClocksStayDefined) {
    // The clocks are set to the int64 extremes, so any subtraction of publish time from poll time
    // would overflow unless it is bounded.
    constexpr auto low = std::numeric_limits<std::int64_t>::min();
    constexpr auto high = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::int64_t publishedAt;
        std::int64_t polledAt;
        const char* gm;  // a clock far behind the last publish counts as live
        bool rollShown;
    } cases[] = {{high, low, "live", true},
                 {low, high, "away", false},
                 {0, low, "live", true},
                 {0, high, "away", false}};
    for (const auto& c : cases) {
        PlayerViewFixture f;
        f.now = c.publishedAt;
        ASSERT_EQ(f.host
                      .publish(body(
                          five(),
                          {{"active", "a"}, {"live", true}, {"duration", 5}, {"deadline", 1e300}}))
                      .status,
                  200);
        ASSERT_EQ(f.host.receiveRoll(rollBody()).status, 200);
        f.now = c.polledAt;
        const Json view = f.host.view();
        EXPECT_EQ(view["gm"], c.gm);
        EXPECT_EQ(!view["roll"].is_null(), c.rollShown);
        if (c.rollShown) {
            // When shown, the roll's remaining time saturates at int64 max instead of wrapping
            // around.
            EXPECT_EQ(view["roll"]["expiresInMs"], high);
        }
    }
}

TEST_F(Render, GameMasterGoesAwayAfterFifteenSeconds) {
    ASSERT_EQ(publishFight({{"active", "a"}, {"live", true}, {"duration", 30}, {"paused", 3}}),
              200);
    // Remembers the revision of the publish, to check that crossing the away threshold adds
    // exactly one.
    const std::int64_t published = host.revision();
    now += Host::gmAwayAfterMs;
    Json view = host.view();
    EXPECT_EQ(view["gm"], "live");
    EXPECT_EQ(view["revision"], published);
    EXPECT_FALSE(view["timer"].is_null());
    // At exactly the threshold the game master is still live, so a poll at the published revision
    // is unchanged.
    EXPECT_EQ(poll(published)["unchanged"], true);

    now += 1;
    // The poll itself notices the change: a full view with the next revision.
    view = poll(published);
    EXPECT_EQ(view["gm"], "away");
    EXPECT_EQ(view["revision"], published + 1);
    EXPECT_TRUE(view["timer"].is_null());
    EXPECT_EQ(host.gm(), "away");
}

TEST_F(Render, RollShowsForTwelveSeconds) {
    const std::int64_t t = now;
    ASSERT_EQ(host.receiveRoll(rollBody()).status, 200);
    const std::int64_t shown = host.revision();
    now = t + 11999;
    Json view = host.view();
    // One millisecond before the twelve-second limit the roll is still shown, and the passing time
    // has not moved the revision.
    EXPECT_EQ(view["roll"]["expiresInMs"], 1);
    EXPECT_EQ(view["roll"]["title"], "Attack");
    EXPECT_EQ(view["revision"], shown);
    EXPECT_EQ(poll(shown)["unchanged"], true);

    // At exactly twelve seconds the roll is gone, and the poll that notices it moves the revision
    // by one.
    now = t + 12000;
    view = poll(shown);
    EXPECT_TRUE(view["roll"].is_null());
    EXPECT_EQ(view["revision"], shown + 1);
    EXPECT_EQ(poll(shown + 1)["unchanged"], true);
}

TEST_F(Render, RevisionMovesOnlyWithWhatDevicesWouldSee) {
    const double t = static_cast<double>(now);
    const Json state{{"active", "a"}, {"live", true}, {"duration", 30}, {"deadline", t + 20000}};
    ASSERT_EQ(publishFight(state), 200);
    const std::int64_t r = host.revision();
    now += 100;
    // The deadline is 20 s away, so the timer is still running after 100 ms.
    EXPECT_EQ(host.view()["revision"], r);  // serverNow and remainingMs moved, nothing else

    // The same publish again: nothing a device sees has changed.
    ASSERT_EQ(publishFight(state), 200);
    EXPECT_EQ(host.revision(), r);

    // Only the deadline changed: the rendered timer looks the same but the source moved.
    Json moved = state;
    // A quarter of a millisecond is too small to change the rounded `remainingMs`, yet the
    // revision still moves because the published deadline changed.
    moved["deadline"] = t + 20000.25;
    ASSERT_EQ(publishFight(moved), 200);
    EXPECT_EQ(host.revision(), r + 1);

    // A change in a combatant outside the three-record window moves nothing.
    Json roster = five();
    // With "a" active the window is a, b, c; index 3 is "d", outside it, while index 1 is "b",
    // inside.
    roster[3]["name"] = "Renamed";
    ASSERT_EQ(host.publish(body(roster, moved)).status, 200);
    EXPECT_EQ(host.revision(), r + 1);
    roster[1]["name"] = "Renamed";
    ASSERT_EQ(host.publish(body(roster, moved)).status, 200);
    EXPECT_EQ(host.revision(), r + 2);
}

TEST_F(Render, ClearForgetsTheFightAndMovesTheRevisionOnlyWhenVisible) {
    host.clear();  // the first rendering of any kind gives revision 1
    EXPECT_EQ(host.revision(), 1);
    host.clear();  // nothing a device would see changed
    EXPECT_EQ(host.revision(), 1);

    ASSERT_EQ(publishFight({{"active", "a"}, {"live", true}}), 200);
    ASSERT_EQ(host.receiveRoll(rollBody()).status, 200);
    const std::int64_t before = host.revision();
    host.clear();
    EXPECT_EQ(host.revision(), before + 1);
    // Clearing drops both the held fight and the roll, not only the rendered view.
    EXPECT_FALSE(host.held().has_value());
    EXPECT_FALSE(host.roll().has_value());
    const Json view = poll(nullptr);
    EXPECT_EQ(view["gm"], "away");
    EXPECT_EQ(view["order"], Json::array());
    EXPECT_EQ(view["roll"], nullptr);
    EXPECT_EQ(view["round"], nullptr);
    EXPECT_EQ(view["revision"], before + 1);

    // Clearing an outdated view takes the game master back to away.
    host.publish(body(Json::array({entry("m", "enemy", {{"hp", nullptr}})})));
    EXPECT_EQ(host.gm(), "outdated");
    host.clear();
    EXPECT_EQ(host.gm(), "away");
}

// The unchanged answer takes a shortcut past rendering; it must agree with a full rendering at
// every step of a scripted session.
TEST_F(Render, UnchangedShortcutAgreesWithFullRendering) {
    // A second fixture with the same clock. It only ever renders in full, while this one answers
    // through `poll`, so any disagreement shows up in `check`.
    PlayerViewFixture reference;
    reference.now = now;
    const auto both = [&](auto&& action) {
        action(*this);
        action(reference);
    };
    const auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        // Every `since` from 0 to one past the current revision is tried, covering older, current
        // and future revisions. Only a poll at the current revision may use the unchanged
        // shortcut, and its revision must equal the full rendering's.
        for (std::int64_t since = 0; since <= reference.host.revision() + 1; ++since) {
            const Json shortcut = poll(since);
            const Json full = reference.host.view();
            if (shortcut.contains("unchanged")) {
                EXPECT_EQ(shortcut["revision"], full["revision"]);
                EXPECT_EQ(since, full["revision"]);
            } else {
                EXPECT_EQ(shortcut, full);
            }
        }
    };
    // Moves both clocks together, so the two hosts always see the same time.
    const auto at = [&](std::int64_t t) { both([&](PlayerViewFixture& f) { f.now = t; }); };
    const std::int64_t t0 = now;
    check("nothing");
    both([](PlayerViewFixture& f) {
        f.host.publish(body(Render::five(),
                            {{"active", "a"}, {"live", true}, {"duration", 9}, {"paused", 2}}));
    });
    check("published");
    both([](PlayerViewFixture& f) { f.host.receiveRoll(rollBody()); });
    check("rolled");
    // Twelve seconds after the roll, so it has expired.
    at(t0 + 12000);
    check("roll gone");
    // One millisecond past fifteen seconds, so the game master has gone away.
    at(t0 + 15001);
    check("away");
    both([](PlayerViewFixture& f) { f.host.clear(); });
    check("cleared");
}

}  // namespace
}  // namespace tolvane
