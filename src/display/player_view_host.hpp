#pragma once
// The one player view of the fight: what the game master's page publishes, reduced to what
// players may see, and rendered for paired devices that poll it by revision.
//
// No lock of its own: the display host holds its lock around every call, which also keeps the
// revision and its stored fingerprint moving together.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "net/handler.hpp"

namespace tolvane {

class FraymarkPlayerViewHost {
  public:
    static constexpr std::size_t maxCombatants = 200;
    static constexpr std::size_t publishBodyBytes = 262144;
    static constexpr std::size_t rollBodyBytes = 16384;
    static constexpr std::int64_t gmAwayAfterMs = 15000;
    static constexpr std::int64_t rollShowMs = 12000;
    static constexpr std::int64_t maxRemainingMs = 86400000;
    static constexpr std::array<std::string_view, 1> numericKinds{"character"};

    // The sanitized snapshot of the last accepted publish.
    struct Held {
        std::vector<Json> combatants;  // combatant records, in turn order
        std::optional<std::size_t> activeIndex;
        bool live = false;
        std::int64_t round = 1;
        std::optional<std::int64_t> duration;  // seconds
        std::optional<double> deadline;        // milliseconds since 1970
        std::optional<double> paused;          // seconds left
        bool wholeOrder = false;

        std::optional<std::string> active() const;
    };

    struct HeldRoll {
        Json value;  // the cleaned roll record
        std::string id;
        std::int64_t receivedAt = 0;
    };

    enum class GmState { live, away, outdated };

    explicit FraymarkPlayerViewHost(WallClock now);

    Answer publish(std::string_view body);
    Answer receiveRoll(std::string_view body);
    // The answer to a publish or roll body over its limit.
    static Answer tooLarge();

    // Renders the view and moves the revision when what a device would see has changed.
    Json view();
    // A device's poll: `request` is its JSON body, with "since" the revision it last saw.
    Answer state(const Json& request);
    void clear();

    std::string gm() const;

    std::int64_t revision() const { return revision_; }
    const std::optional<Held>& held() const { return held_; }
    const std::optional<HeldRoll>& roll() const { return roll_; }
    bool outdated() const { return outdated_; }

    // Pure helpers of the sanitizer. An absent value is nullptr.
    static std::string kind(const Json* value);
    static bool numeric(std::string_view kind);
    static bool ally(const Json& object, std::string_view kind);
    static bool showsNumbers(const Json& object, std::string_view kind);
    static std::optional<Json> validHP(const Json* value);
    static std::optional<Json> validHealth(const Json* value);
    static bool monsterCarriesHP(const Json& roster);
    static Json combatant(const Json& object, const std::string& id, std::int64_t position);
    static Held sanitize(const Json& state, const Json& roster, const Json& order, bool wholeOrder);
    static std::optional<Json> cleanRoll(const Json& roll);

  private:
    // Everything the fingerprint depends on besides the held state itself. While it is the
    // same as at the last rendering, and nothing was published, rolled or cleared since, the
    // fingerprint is the same too, so an unchanged poll needs no rendering.
    struct RenderKey {
        std::uint64_t generation = 0;
        GmState gm = GmState::away;
        bool rollShown = false;
        bool operator==(const RenderKey&) const = default;
    };

    GmState gmAt(std::int64_t now) const;
    std::optional<std::int64_t> rollLeftAt(std::int64_t now) const;
    Json render(std::int64_t now);
    void changed() { ++generation_; }

    const WallClock now_;
    std::optional<Held> held_;
    std::optional<HeldRoll> roll_;
    bool outdated_ = false;
    std::optional<std::int64_t> lastPublishAt_;
    std::int64_t revision_ = 0;
    std::optional<std::string> lastComputed_;

    std::uint64_t generation_ = 0;
    std::optional<RenderKey> lastKey_;
};

}  // namespace tolvane
