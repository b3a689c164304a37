/*
 * Checks uuid text handling. valid takes only the 36-character hyphenated form, with hex in either
 * case. validLower also requires lower case. parse turns the text into 16 bytes, and randomLower
 * produces fresh lower-case ids.
 */
#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

// The hyphens must sit at indices 8, 13, 18 and 23, with hex digits everywhere else. Any other
// length, character, brace or white space is refused.
TEST(Uuid, AcceptsOnlyTheWholeHyphenatedForm) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"0f8FAD5b-d9cb-469f-A165-70867728950e", true},  // mixed case
        {"00000000-0000-0000-0000-000000000000", true},
        {"", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},     // 35 characters
        {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},   // 37
        {"0f8fad5bd9cb469fa16570867728950e", false},        // no hyphens
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},  // braces
        {" 0f8fad5b-d9cb-469f-a165-70867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950e\n", false},
        {"0f8fad5b-d9cb-469f-a165-7086772895\0e"s, false},  // embedded NUL
        {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"0f8fad5bd-9cb-469f-a165-70867728950e", false},  // hyphen moved
        {"0f8fad5b-d9cb-469f-a165+70867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-7086772895\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uuid::valid(c.text), c.valid) << c.text;
    }
    EXPECT_TRUE(uuid::validLower("0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_FALSE(uuid::validLower("0f8fad5b-d9cb-469f-a165-70867728950E"));
    EXPECT_FALSE(uuid::validLower("0f8fad5bd9cb469fa16570867728950e"));
}

TEST(Uuid, ParsesBytesAndMakesLowerCaseRandomOnes) {
    // Bytes follow the hex pairs in order, with hyphens skipped, so byte 4 comes from the first
    // pair after the first hyphen.
    auto bytes = uuid::parse("0F8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[0], 0x0F);
    EXPECT_EQ((*bytes)[4], 0xD9);
    EXPECT_EQ((*bytes)[15], 0x0E);

    const std::string a = uuid::randomLower(), b = uuid::randomLower();
    EXPECT_NE(a, b);
    EXPECT_TRUE(uuid::valid(a));
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos);
    // Index 14 is the first digit of the third group.
    EXPECT_EQ(a[14], '4');  // version 4
}

}  // namespace
}  // namespace tolvane
