/*
 * Checks that JsonScanner::objectMembers accepts exactly the texts that json::parseObject accepts,
 * and that it hands each top-level member to a callback as a key and the raw text of its value.
 * The first test runs one table through both functions. The reader's verdict is asserted first, so
 * a wrong table entry stops the test before the scanner is judged. The second test records the
 * callback's pairs in order and compares them with an expected list.
 */
#include "core/json_scanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace tolvane {
namespace {

using namespace std::string_literals;

// The scanner must accept exactly what the reader accepts; each case names what it probes.
TEST(JsonScanner, AcceptsWhatTheReaderAccepts) {
    // Worked limit: the object is itself one level, so 512 brackets inside it make 513 levels and
    // are refused. With 511 brackets inside, the total is 512 and the text passes.
    const std::string deep(512, '[');
    // On numbers: 1e308 fits a double, and 1e-400 is accepted even though it lies far below the
    // double range. 1e309, -1e309 and a run of 310 nines overflow a double and are refused, while
    // 300 nines still fit.
    const std::pair<std::string, bool> cases[] = {
        {"{}", true},
        {" \t\r\n{ } \n", true},
        {R"({"a":[1,-0,0.5,-1.5e-7,1E+2,12345678901234567890123,true,false,null,{"b":{}}]})", true},
        {R"({"s":"\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00"})", true},
        {"{\"s\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"}", true},
        {"\xEF\xBB\xBF{}", true},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{}", true},  // one mark dropped by us, one by the library
        {"\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF{}", false},
        {"\xEF\xBB{}", false},
        {" \xEF\xBB\xBF{}", false},
        {"{\"a\":" + deep + std::string(512, ']') + "}", false},  // 513 levels
        {"{\"a\":" + std::string(511, '[') + std::string(511, ']') + "}", true},
        {"{\"a\":1e308,\"b\":1e-400}", true},
        {"{\"a\":1e309}", false},
        {"{\"a\":-1e309}", false},
        {"{\"a\":" + std::string(310, '9') + "}", false},
        {"{\"a\":" + std::string(300, '9') + "}", true},
        {"[]", false},
        {"\"x\"", false},
        {"1", false},
        {"", false},
        {"  ", false},
        {"{} {}", false},
        {"{}x", false},
        {"{}\0"s, false},
        {"{\"a\":\"\0\"}"s, false},
        {"{\"a\":1,}", false},
        {"{,}", false},
        {"{\"a\"}", false},
        {"{\"a\" 1}", false},
        {"{a:1}", false},
        {"{'a':1}", false},
        {"{\"a\":[1,]}", false},
        {"{\"a\":[1 2]}", false},
        {"{\"a\":01}", false},
        {"{\"a\":-}", false},
        {"{\"a\":+1}", false},
        {"{\"a\":.5}", false},
        {"{\"a\":1.}", false},
        {"{\"a\":1e}", false},
        {"{\"a\":1e+}", false},
        {"{\"a\":NaN}", false},
        {"{\"a\":Infinity}", false},
        {"{\"a\":tru}", false},
        {"{\"a\":truex}", false},
        {"{\"a\":nul}", false},
        {"{\"a\":\"\x1F\"}", false},
        {"{\"a\":\"\x7F\"}", true},
        {"{\"a\":\"\\x\"}", false},
        {"{\"a\":\"\\u12G4\"}", false},
        {"{\"a\":\"\\u12\"}", false},
        {"{\"a\":\"\\uDE00\"}", false},  // lone low surrogate
        {"{\"a\":\"\\uD83D\"}", false},  // lone high surrogate
        {"{\"a\":\"\\uD83Dx\"}", false},
        {"{\"a\":\"\\uD83D\\u0041\"}", false},
        {"{\"a\":\"\\u0000\"}", true},
        {"{\"a\":\"\xC0\xAF\"}", false},  // overlong
        {"{\"a\":\"\xC2\"}", false},      // cut short
        {"{\"a\":\"\xE0\x9F\xBF\"}", false},
        {"{\"a\":\"\xED\xA0\x80\"}", false},  // encoded surrogate
        {"{\"a\":\"\xF0\x8F\xBF\xBF\"}", false},
        {"{\"a\":\"\xF4\x90\x80\x80\"}", false},  // past U+10FFFF
        {"{\"a\":\"\xF5\x80\x80\x80\"}", false},
        {"{\"a\":\"\x80\"}", false},
        {"{\"a\":\"\xE2\x82\"}", false},
        {"{\"a\":1", false},
        {"{\"a\":\"x", false},
        {"{\"a\":1}/* */", false},
    };
    for (const auto& [text, accepted] : cases) {
        ASSERT_EQ(json::parseObject(text).has_value(), accepted) << "reader disagrees: " << text;
        // The callback ignores its arguments; only the returned success flag is compared with the
        // reader.
        EXPECT_EQ(JsonScanner::objectMembers(text, [](auto, auto) {}), accepted) << text;
    }
}

// Keys arrive decoded, so the escaped key equals plain "fingerprint". Values arrive exactly as
// written, minus surrounding white space: 1.50 keeps its trailing zero, the string keeps its
// quotes and backslash escape, and the array keeps its inner spaces. The repeated key "a" is
// delivered twice, in document order, and the nested object counts as a single member.
TEST(JsonScanner, HandsOverTopLevelMembersAsWritten) {
    std::vector<std::pair<std::string, std::string>> seen;
    const std::string text =
        R"( { "a" : 1.50 , "n":{"a":2,"b":[3]}, "finger\u0070rint":"x\ty", "a" : [ 1 ] } )";
    ASSERT_TRUE(JsonScanner::objectMembers(text, [&](std::string_view key, std::string_view value) {
        seen.emplace_back(key, value);
    }));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a", "1.50"}, {"n", R"({"a":2,"b":[3]})"}, {"fingerprint", R"("x\ty")"}, {"a", "[ 1 ]"}};
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace tolvane
