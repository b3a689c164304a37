/*
 * Tests the text helpers on UTF-8 strings: validation and lossy decoding, trimming by a code-point
 * predicate, detection of Cc and Cf characters, whole-string ASCII matchers, and counting and
 * cutting by grapheme clusters.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// The number of replacements depends on the fault. A sequence that can never be valid (overlong,
// surrogate, above the range) gives one U+FFFD per byte, here 2, 3 and 4. A valid start that is
// merely cut short gives a single one.
TEST(Utf8, ValidityAndLossyDecoding) {
    const struct {
        std::string bytes;
        bool valid;
        std::string lossy;
    } cases[] = {
        {"plain", true, "plain"},
        {"\xC3\xA9", true, "\xC3\xA9"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},                           // U+FFFD itself is valid
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a\xE2\x82", false, "a\xEF\xBF\xBD"},  // cut short: one replacement
        {"\xFF"
         "b",
         false,
         "\xEF\xBF\xBD"
         "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::isValidUtf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(text::decodeUtf8Lossy(c.bytes), c.lossy) << c.bytes;
    }
}

// trimSpaces strips space characters, multi-byte ones included, from both ends. It keeps the inner
// space and any line breaks. trimSpacesAndNewlines strips line breaks as well.
TEST(Trim, UsesHorizontalSpaceOrAlsoLineBreaks) {
    EXPECT_EQ(text::trimSpaces(" \t\xC2\xA0x y\xE3\x80\x80 "), "x y");
    EXPECT_EQ(text::trimSpaces("\nx\n"), "\nx\n");
    EXPECT_EQ(text::trimSpacesAndNewlines("\r\n x \n"), "x");
    EXPECT_EQ(text::trimSpaces("   "), "");
    EXPECT_EQ(text::trimSpaces("\xC3\xA9"), "\xC3\xA9");
    // trimWhere strips matching code points from each end until the predicate fails. The outer
    // runs go and the inner "x" stays, giving "axb". If every character matches, the result is
    // empty.
    auto isX = [](char32_t c) { return c == U'x' || c == U'\u00E9'; };
    EXPECT_EQ(text::trimWhere("x\xC3\xA9"
                              "axbx\xC3\xA9",
                              isX),
              "axb");
    EXPECT_EQ(text::trimWhere("xx", isX), "");
}

TEST(ControlCharacters, AreCcAndCf) {
    const struct {
        std::string text;
        bool control;
    } cases[] = {
        {"plain words, \u00E9 and \U0001F600", false},
        {"\u00A0no-break space", false},
        {"\u2028", false},  // a separator, neither Cc nor Cf
        {"line\nbreak", true},
        {"tab\there", true},
        {std::string("nul\0", 4), true},
        {"del\x7F", true},
        {"\u0085", true},                      // next line (Cc)
        {"a\u200Bb", true},                    // zero-width space (Cf)
        {"\U0001F468\u200D\U0001F469", true},  // zero-width joiner (Cf)
        {"\u202Eevil", true},                  // right-to-left override (Cf)
        {"\uFEFF", true},                      // byte-order mark (Cf)
    };
    for (const auto& c : cases) EXPECT_EQ(text::hasControlCharacter(c.text), c.control) << c.text;
}

// Each matcher judges the whole string. An empty string, a trailing newline or a non-ASCII digit
// fails allAsciiDigits. allLowerHex refuses upper case, and asciiLower changes only ASCII letters.
TEST(Matchers, AreWholeString) {
    EXPECT_TRUE(text::allAsciiDigits("0123"));
    EXPECT_FALSE(text::allAsciiDigits("12\n"));
    EXPECT_FALSE(text::allAsciiDigits(""));
    EXPECT_FALSE(text::allAsciiDigits("\xEF\xBC\x95"));  // full-width five
    EXPECT_TRUE(text::allLowerHex("00ff"));
    EXPECT_FALSE(text::allLowerHex("00FF"));
    EXPECT_EQ(text::asciiLower("HoSt\xC3\x89"), "host\xC3\x89");
}

TEST(Graphemes, CountAndPrefix) {
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const std::string accented = "e\xCC\x81";
    // The joined family sequence is one cluster, and a letter plus a combining mark is another. In
    // "a\r\nb\n\r\x01" only CR followed by LF joins, so the six clusters are a, CR LF, b, LF, CR
    // and the control byte.
    EXPECT_EQ(text::graphemeCount(""), 0u);
    EXPECT_EQ(text::graphemeCount("abc"), 3u);
    EXPECT_EQ(text::graphemeCount(family), 1u);
    EXPECT_EQ(text::graphemeCount(accented + "x"), 2u);
    // CR LF is one character, in ASCII text as in any other.
    EXPECT_EQ(text::graphemeCount("a\r\nb\n\r\x01"), 6u);
    EXPECT_EQ(text::graphemeCount("a\r\nb\n\r\x01" + accented), 7u);
    // Prefixes and suffixes never split a cluster. Asking for more clusters than the text holds
    // returns the whole text.
    EXPECT_EQ(text::graphemePrefix(accented + "xy", 1), accented);
    EXPECT_EQ(text::graphemePrefix("ab" + family, 3), "ab" + family);
    EXPECT_EQ(text::graphemePrefix("ab", 5), "ab");
    EXPECT_EQ(text::graphemeSuffix("xy" + accented, 1), accented);
    EXPECT_EQ(text::graphemeSuffix(family + "ab", 3), family + "ab");
    EXPECT_EQ(text::graphemeSuffix("ab", 5), "ab");
    EXPECT_EQ(text::graphemeSuffix("ab", 0), "");
    EXPECT_EQ(text::graphemeSuffix("a\r\nb", 2), "\r\nb");  // CR LF is one character
}

TEST(Utf8, ValidityAcrossAsciiRuns) {
    // The eight-byte ASCII steps must still see a bad byte at every position of a run.
    for (std::size_t at = 0; at < 20; ++at) {
        std::string bytes(20, 'a');
        bytes[at] = '\xFF';
        EXPECT_FALSE(text::isValidUtf8(bytes)) << at;
        bytes[at] = 'b';
        EXPECT_TRUE(text::isValidUtf8(bytes)) << at;
    }
    EXPECT_TRUE(
        text::isValidUtf8("abcdefgh\xC3\xA9"
                          "abcdefgh"));
    EXPECT_FALSE(text::isValidUtf8("abcdefgh\xC3"));
}

}  // namespace
}  // namespace tolvane
