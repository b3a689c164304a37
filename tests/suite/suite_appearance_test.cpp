/*
 * Tests SuiteAppearance. choiceFrom parses file bytes into "dark", "light" or "system", falling
 * back to "system" whenever the rules are not met. fileURL picks the file from
 * TOLVANE_APPEARANCE_FILE or a default in the suite folder, and current and responseBody read it.
 * applyToHTML rewrites the data-appearance attribute of the first html root tag.
 * LocationAndReading sets the variable step by step and unsets it at the end, so its checks depend
 * on their order.
 */
#include "suite/suite_appearance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.hpp"
#include "support/test_env.hpp"

namespace tolvane {
namespace {

TEST(AppearanceFile, ChoiceFollowsTheFileRules) {
    // From the cases: the top level must be an object, and version must be the number 1 (1.0
    // passes, true or "1" do not). appearance must match exactly in lower case, and extra keys are
    // ignored.
    const struct {
        std::string bytes;
        std::string choice;
    } cases[] = {
        {R"({"version": 1, "appearance": "dark"})", "dark"},
        {R"({"version": 1.0, "appearance": "light", "other": 3})", "light"},
        {R"({"version": 1, "appearance": "system"})", "system"},
        {R"({"version": true, "appearance": "dark"})", "system"},
        {R"({"version": "1", "appearance": "dark"})", "system"},
        {R"({"version": 2, "appearance": "dark"})", "system"},
        {R"({"version": 1, "appearance": "Dark"})", "system"},
        {R"({"appearance": "dark"})", "system"},
        {R"({"version": 1, "appearance": 1})", "system"},
        {R"([{"version": 1, "appearance": "dark"}])", "system"},
        {"not json", "system"},
        {"", "system"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SuiteAppearance::choiceFrom(c.bytes), c.choice) << c.bytes;
}

TEST(AppearanceFile, LocationAndReading) {
    testing::TempFolder dir;
    EXPECT_EQ(SuiteAppearance::fileURL(), files::suiteFolder() / "appearance.json");
    EXPECT_EQ(SuiteAppearance::current(), "system");
    EXPECT_EQ(SuiteAppearance::responseBody(), R"({"appearance":"system"})");

    dir.write("a b.json", R"({"version":1,"appearance":"light"})");
    // Leading spaces and the trailing newline are trimmed from the variable, while the space
    // inside "a b.json" is kept.
    setenv("TOLVANE_APPEARANCE_FILE", ("  " + (dir / "a b.json").string() + "\n").c_str(), 1);
    EXPECT_EQ(SuiteAppearance::fileURL(), dir / "a b.json");
    EXPECT_EQ(SuiteAppearance::current(), "light");
    EXPECT_EQ(SuiteAppearance::responseBody(), R"({"appearance":"light"})");

    // The path is normalised lexically: "x" never exists, yet "./x/.." collapses to the same file.
    setenv("TOLVANE_APPEARANCE_FILE", (dir.path().string() + "/./x/../a b.json").c_str(), 1);
    EXPECT_EQ(SuiteAppearance::fileURL(), dir / "a b.json");

    // A leading "~" is taken relative to the home folder.
    setenv("TOLVANE_APPEARANCE_FILE", "~/look.json", 1);
    EXPECT_EQ(SuiteAppearance::fileURL(), files::homeFolder() / "look.json");

    // A value of only whitespace counts as unset and gives the default location.
    setenv("TOLVANE_APPEARANCE_FILE", " \t ", 1);
    EXPECT_EQ(SuiteAppearance::fileURL(), files::suiteFolder() / "appearance.json");

    // A pipe or a device is never read: it could block the server's thread.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    setenv("TOLVANE_APPEARANCE_FILE", (dir / "pipe").c_str(), 1);
    EXPECT_EQ(SuiteAppearance::current(), "system");
    setenv("TOLVANE_APPEARANCE_FILE", "/dev/zero", 1);
    EXPECT_EQ(SuiteAppearance::current(), "system");
    // Unset so that tests run afterwards see the default location.
    unsetenv("TOLVANE_APPEARANCE_FILE");
}

TEST(AppearanceHtml, MarksTheFirstRootTag) {
    const struct {
        std::string html;
        std::string appearance;
        std::string expected;
    } cases[] = {
        {"<HTML lang='en' data-appearance='light'><body>", "dark",
         "<html lang='en' data-appearance=\"dark\"><body>"},
        {"<HTML lang='en' data-appearance='light'><body>", "system", "<html lang='en'><body>"},
        {"<!doctype html><html><p>", "light", "<!doctype html><html data-appearance=\"light\"><p>"},
        {"<html data-appearance=dark  DATA-APPEARANCE = \"x\" lang=en>", "light",
         "<html lang=en data-appearance=\"light\">"},
        {"<html data-appearance lang=en>", "dark",
         "<html data-appearance lang=en data-appearance=\"dark\">"},
        {"<htmlx a=1><html b=2>", "dark", "<htmlx a=1><html b=2 data-appearance=\"dark\">"},
        {"<html a><html b>", "dark", "<html a data-appearance=\"dark\"><html b>"},
        {"no root tag", "dark", "no root tag"},
        {"<html never closed", "dark", "<html never closed"},
        {"<html\ndata-appearance='x'\n>", "light", "<html\n data-appearance=\"light\">"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SuiteAppearance::applyToHTML(c.html, c.appearance), c.expected) << c.html;
    }
}

}  // namespace
}  // namespace tolvane
