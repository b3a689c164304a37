/*
 * Tests AppearanceApplier against a FakeProgram that implements AppearanceHost. apply turns a
 * stored choice string into an optional mode, calls setAppearance only when that mode differs from
 * the current one, and reports whether it set. install applies once and registers an observer that
 * re-reads the supplier on each activation. The fake records every set and keeps the observers so
 * that activation can be fired by hand.
 */
#include "suite/appearance_applier.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvane {
namespace {

// Stands in for the program object: records what was set and holds the observers.
class FakeProgram : public AppearanceHost {
  public:
    std::optional<AppearanceMode> appearance() const override { return mode; }
    void setAppearance(std::optional<AppearanceMode> m) override {
        mode = m;
        sets.push_back(m);
    }
    void observeBecomingActive(std::function<void()> observer) override {
        observers.push_back(std::move(observer));
    }
    void becomeActive() {
        for (auto& o : observers) o();
    }
    std::optional<AppearanceMode> mode;
    std::vector<std::optional<AppearanceMode>> sets;
    std::vector<std::function<void()>> observers;
};

TEST(AppearanceApplying, SetsOnlyWhatDiffers) {
    using M = AppearanceMode;
    // "system" and unrecognised strings such as "bogus" both map to no mode, so a light program is
    // reset to nullopt by either.
    const struct {
        std::optional<M> before;
        const char* choice;
        bool sets;
        std::optional<M> after;
    } cases[] = {
        {std::nullopt, "system", false, std::nullopt},
        {std::nullopt, "dark", true, M::dark},
        {std::nullopt, "light", true, M::light},
        {M::dark, "dark", false, M::dark},
        {M::dark, "light", true, M::light},
        {M::light, "system", true, std::nullopt},
        {M::light, "bogus", true, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeProgram program;
        program.mode = c.before;
        EXPECT_EQ(AppearanceApplier::apply(program, c.choice), c.sets) << c.choice;
        EXPECT_EQ(program.mode, c.after) << c.choice;
        // sets counts calls, so a case that needs no change must leave setAppearance uncalled.
        EXPECT_EQ(program.sets.size(), c.sets ? 1u : 0u);
    }
}

TEST(AppearanceApplying, InstallRegistersOnceAndReappliesOnActivation) {
    FakeProgram program;
    std::string stored = "dark";
    AppearanceApplier applier;
    applier.install(program, [&] { return stored; });
    EXPECT_EQ(program.mode, AppearanceMode::dark);
    // A second install registers no further observer and makes no further set.
    applier.install(program, [&] { return stored; });
    EXPECT_EQ(program.observers.size(), 1u);
    EXPECT_EQ(program.sets.size(), 1u);

    // The file changes while the program is in the background.
    stored = "light";
    EXPECT_EQ(program.mode, AppearanceMode::dark);
    program.becomeActive();
    EXPECT_EQ(program.mode, AppearanceMode::light);
    // Activating again with "light" still stored changes nothing, so the count stays at 2: the
    // initial dark and then light.
    program.becomeActive();
    EXPECT_EQ(program.sets.size(), 2u);
    stored = "system";
    program.becomeActive();
    EXPECT_EQ(program.mode, std::nullopt);
}

}  // namespace
}  // namespace tolvane
