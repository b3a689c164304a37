/*
 * Checks the SuiteHelp helpers against fixed cases: building and parsing the settings help URL,
 * opening it through injected fakes, loading guide text with a fallback, stripping front matter,
 * and rendering markdown into styled blocks. It also pins the style metrics and the help menu
 * items. The table-driven tests stream each input after a failing expectation, so a failure names
 * its case. The tests share no state. The guide text test writes into one temporary folder, and
 * each write replaces the last.
 */
#include "suite/suite_help.hpp"

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace tolvane {
namespace {

using S = GuideStyle;

// Identifiers are matched exactly, so a change of case, an empty string, a trailing space or a
// slash all give no URL. The round trip over guideIDs ties the builder to guideID for each listed
// identifier.
TEST(HelpURL, BuiltOnlyForKnownIdentifiers) {
    EXPECT_EQ(SuiteHelp::settingsHelpURL("fraymark"), "tolvane-settings://help/fraymark");
    EXPECT_EQ(SuiteHelp::settingsHelpURL("settings"), "tolvane-settings://help/settings");
    for (const char* id : {"Fraymark", "", "other", "fraymark ", "fray/mark"})
        EXPECT_EQ(SuiteHelp::settingsHelpURL(id), std::nullopt) << id;
    // Every identifier goes there and back.
    for (const auto& id : SuiteHelp::guideIDs())
        EXPECT_EQ(SuiteHelp::guideID(*SuiteHelp::settingsHelpURL(id)), id);
}

// The parser is lenient about the case of the scheme and host, about repeated or trailing slashes
// and about percent-encoded letters. It is strict about the identifier itself: upper case, any
// query or fragment (even an empty one), a second path segment, a missing identifier, another
// scheme or host, a truncated escape and an escaped slash all give nullopt.
TEST(HelpURL, ReadBackOnlyFromValidHelpURLs) {
    const struct {
        const char* url;
        std::optional<std::string> id;
    } cases[] = {
        {"tolvane-settings://help/ostrel", "ostrel"},
        {"TOLVANE-SETTINGS://HELP/ostrel", "ostrel"},
        {"tolvane-settings://help//ostrel/", "ostrel"},
        {"tolvane-settings://help/%6Fstrel", "ostrel"},
        {"tolvane-settings://help/OSTREL", std::nullopt},
        {"tolvane-settings://help/ostrel?x=1", std::nullopt},
        {"tolvane-settings://help/ostrel?", std::nullopt},
        {"tolvane-settings://help/ostrel#top", std::nullopt},
        {"tolvane-settings://help/ostrel#", std::nullopt},
        {"tolvane-settings://help/ostrel/extra", std::nullopt},
        {"tolvane-settings://help/", std::nullopt},
        {"tolvane-settings://help", std::nullopt},
        {"https://help/ostrel", std::nullopt},
        {"tolvane-settings://helps/ostrel", std::nullopt},
        {"tolvane-settings:help/ostrel", std::nullopt},
        {"tolvane-settings://help/ostrel%", std::nullopt},
        {"tolvane-settings://help/%2Fostrel", std::nullopt},
        {"", std::nullopt},
    };
    // The URL is streamed so that a failing expectation shows which case broke.
    for (const auto& c : cases) EXPECT_EQ(SuiteHelp::guideID(c.url), c.id) << c.url;
}

// Fakes stands in for the three hooks SettingsAccess is built from. The first returns a path or
// nullopt depending on present. The second records each URL and reports launchWorks. The third
// counts beeps.
TEST(OpenSettingsHelp, LaunchesSettingsWithTheURLOrBeeps) {
    struct Fakes {
        bool present = true;
        bool launchWorks = true;
        std::vector<std::string> launched;
        int beeps = 0;
        SettingsAccess access() {
            return {[this]() -> std::optional<std::string> {
                        if (!present) return std::nullopt;
                        return "/x/com.tolvane.settings.desktop";
                    },
                    [this](const std::string& url) {
                        launched.push_back(url);
                        return launchWorks;
                    },
                    [this] { ++beeps; }};
        }
    };
    Fakes found;
    // A known identifier with the target present launches exactly one URL and makes no sound.
    EXPECT_TRUE(SuiteHelp::openSettingsHelp("fraymark", found.access()));
    EXPECT_EQ(found.launched, std::vector<std::string>{"tolvane-settings://help/fraymark"});
    EXPECT_EQ(found.beeps, 0);

    Fakes missing;
    missing.present = false;
    // When the lookup finds nothing, nothing is launched and there is one beep.
    EXPECT_FALSE(SuiteHelp::openSettingsHelp("fraymark", missing.access()));
    EXPECT_TRUE(missing.launched.empty());
    EXPECT_EQ(missing.beeps, 1);

    Fakes unknown;
    // An identifier that differs only in case is refused before any launch, also with one beep.
    EXPECT_FALSE(SuiteHelp::openSettingsHelp("Fraymark", unknown.access()));
    EXPECT_TRUE(unknown.launched.empty());
    EXPECT_EQ(unknown.beeps, 1);

    Fakes failing;
    failing.launchWorks = false;
    // A failing launch is still attempted once and reported as false. Beeps are not checked in
    // this case.
    EXPECT_FALSE(SuiteHelp::openSettingsHelp("mirelot", failing.access()));
    EXPECT_EQ(failing.launched.size(), 1u);
}

// guideText reads help/guide.md under the resources path. The writes go from no file, to an empty
// file, to content the test expects to be rejected, to valid text. Only the last is returned
// unchanged; the others give the fixed fallback built from the name argument.
TEST(GuideText, FallsBackUnlessTheGuideIsValidText) {
    const std::string fallback =
        "# Tolvane Fraymark Help\n\nThe guide is missing from this copy of Tolvane Fraymark. "
        "Choose Open Tolvane Settings Help below, or install Tolvane Fraymark again from the "
        "Tolvane download.";
    testing::TempFolder resources;
    EXPECT_EQ(SuiteHelp::guideText("Tolvane Fraymark", resources.path()), fallback);
    resources.write("help/guide.md", "");
    EXPECT_EQ(SuiteHelp::guideText("Tolvane Fraymark", resources.path()), fallback);
    resources.write("help/guide.md", "# Guide\n\xC3\x28");
    EXPECT_EQ(SuiteHelp::guideText("Tolvane Fraymark", resources.path()), fallback);
    resources.write("help/guide.md", "# Guide \xE2\x80\x94 here\n");
    EXPECT_EQ(SuiteHelp::guideText("Tolvane Fraymark", resources.path()),
              "# Guide \xE2\x80\x94 here\n");

    // The fallback renders as a heading and one paragraph.
    const auto blocks = SuiteHelp::renderGuide(fallback);
    // The fallback's blank line splits it into a level-one heading, whose text is the name plus
    // Help, and one paragraph.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], (GuideBlock{S::heading1, {{"Tolvane Fraymark Help"}}}));
    EXPECT_EQ(blocks[1].style, S::paragraph);
}

// A dash line that opens the text, some content, then a closing dash line are removed together.
// CRLF line ends become LF, as the second case shows. An unclosed block, or one that does not
// start the text, is kept as it is, and a lone carriage return stays.
TEST(GuideText, FrontMatter) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"---\ntitle: x\n---\n# Guide\n", "# Guide\n"},
        {"---\r\ntitle: x\r\n---\r\nBody\r\n", "Body\n"},
        {"---\ntitle: x\n# Guide\n", "---\ntitle: x\n# Guide\n"},
        // The closing line must follow a line of its own: an empty block is not one.
        {"---\n---\nBody", "---\n---\nBody"},
        {"Body\n---\nmore\n---\n", "Body\n---\nmore\n---\n"},
        {"a\rb\r\n", "a\rb\n"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(SuiteHelp::stripFrontMatter(c.in), c.out) << c.in;
}

// Table rows become list blocks with their cells joined by a separator, the alignment row is
// dropped, and a row of empty cells yields nothing. A numbered marker needs a number, a dot and
// whitespace and is rendered with a tab, so 3.5 and 1.word stay paragraphs. Headings past level
// three stay level three. Only double asterisks make bold, which carries across a line break and
// runs to the end when unclosed. Links, underscores and single asterisks stay literal.
TEST(GuideRendering, BlocksOfEachKind) {
    const struct {
        const char* markdown;
        std::vector<GuideBlock> blocks;
    } cases[] = {
        {"| Key | Does |\n|:---|---:|\n| a | b |\n| c | d |",
         {{S::list, {{"Key  \u00B7  Does"}}},
          {S::list, {{"a  \u00B7  b"}}},
          {S::list, {{"c  \u00B7  d"}}}}},
        {"| |  |", {}},
        {"12. some words", {{S::list, {{"12.\tsome words"}}}}},
        {"\u00BD. half", {{S::list, {{"\u00BD.\thalf"}}}}},
        {"\u0663.  three ", {{S::list, {{"\u0663.\tthree"}}}}},
        {"3.5 word", {{S::paragraph, {{"3.5 word"}}}}},
        {"1.word", {{S::paragraph, {{"1.word"}}}}},
        {". x", {{S::paragraph, {{". x"}}}}},
        {"**a** and `b`", {{S::paragraph, {{"a", true}, {" and b"}}}}},
        {"one\ntwo\n  three  \n# Head",
         {{S::paragraph, {{"one two three"}}}, {S::heading1, {{"Head"}}}}},
        {"a **bold\nstill** plain", {{S::paragraph, {{"a "}, {"bold still", true}, {" plain"}}}}},
        {"x **rest", {{S::paragraph, {{"x "}, {"rest", true}}}}},
        {"## Two ##", {{S::heading2, {{"Two ##"}}}}},
        {"### Three", {{S::heading3, {{"Three"}}}}},
        {"####\tFour", {{S::heading3, {{"Four"}}}}},
        {"  - item", {{S::list, {{"\u2022\titem"}}}}},
        {"* star", {{S::list, {{"\u2022\tstar"}}}}},
        {"-no space", {{S::paragraph, {{"-no space"}}}}},
        {"---", {{S::paragraph, {{"---"}}}}},
        {"> quoted  ", {{S::paragraph, {{"quoted"}}}}},
        {"text\n> q\nafter",
         {{S::paragraph, {{"text"}}}, {S::paragraph, {{"q"}}}, {S::paragraph, {{"after"}}}}},
        {"[link](x) _em_ *one*", {{S::paragraph, {{"[link](x) _em_ *one*"}}}}},
        {"a\n\n\nb", {{S::paragraph, {{"a"}}}, {S::paragraph, {{"b"}}}}},
        // A stray carriage return is not trimmed, so the line is not empty.
        {"a\r\n\r\rb", {{S::paragraph, {{"a \r\rb"}}}}},
        {"---\ntitle: x\n---\n# Guide", {{S::heading1, {{"Guide"}}}}},
        {"---\ntitle: x\n# Guide",
         {{S::paragraph, {{"--- title: x"}}}, {S::heading1, {{"Guide"}}}}},
    };
    // Consecutive non-empty lines join into one paragraph with single spaces and trimmed edges, as
    // in the one two three case.
    for (const auto& c : cases)
        EXPECT_EQ(SuiteHelp::renderGuide(c.markdown), c.blocks) << c.markdown;
}

// These numbers are asserted directly, so changing a style's metrics breaks this test.
TEST(GuideRendering, StyleMetrics) {
    EXPECT_EQ(guideStyleMetrics(S::heading1).fontSize, 22);
    EXPECT_TRUE(guideStyleMetrics(S::heading2).bold);
    EXPECT_EQ(guideStyleMetrics(S::heading3).fontSize, 14);
    EXPECT_EQ(guideStyleMetrics(S::list).headIndent, 22);
    EXPECT_EQ(guideStyleMetrics(S::list).spaceAfter, 4);
    EXPECT_EQ(guideStyleMetrics(S::paragraph).spaceAfter, 8);
}

// With false the menu gets the named guide item, whose action is show-guide, followed by the
// settings help item. With true only the named guide item remains.
TEST(HelpMenu, ItemsWithAndWithoutOwnHelp) {
    const auto full = SuiteHelp::menuItems("Tolvane Fraymark", false);
    ASSERT_EQ(full.size(), 2u);
    EXPECT_EQ(full[0].label, "Tolvane Fraymark Help");
    EXPECT_EQ(full[0].action, "show-guide");
    EXPECT_EQ(full[1], (HelpMenuItem{"Open Tolvane Settings Help", "open-settings-help", {}}));
    const auto own = SuiteHelp::menuItems("Tolvane Mirelot", true);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].label, "Tolvane Mirelot Help");
}

}  // namespace
}  // namespace tolvane
