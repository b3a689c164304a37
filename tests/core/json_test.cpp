#include "core/json.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(JsonRead, RefusesWhatThePlatformReaderRefuses) {
    const std::string deep(600, '[');
    const struct {
        std::string bytes;
        bool ok;
    } cases[] = {
        {R"({"a":1})", true},
        {"\xEF\xBB\xBF{\"a\":1}", true},  // byte-order mark skipped
        {"\"fragment\"", true},
        {"1e999", false},
        {"-1e999", false},
        {R"(["\ud800"])", false},  // lone surrogate
        {R"(["\udc00\ud800"])", false},
        {R"(["\ud83d\ude00"])", true},
        {"[\"\xC3\x28\"]", false},      // invalid UTF-8
        {"[\"\xED\xA0\x80\"]", false},  // encoded surrogate
        {deep, false},
        {std::string(512, '[') + std::string(512, ']'), true},
        {std::string(513, '[') + std::string(513, ']'), false},
        {R"({"a":1} x)", false},
        {"", false},
        {R"({"a":1,"a":2})", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::parse(c.bytes).has_value(), c.ok) << c.bytes.substr(0, 40);
    }
    EXPECT_EQ((*json::parse(R"({"a":1,"a":2})"))["a"], 2);  // the last duplicate wins
}

TEST(JsonRead, DepthCountIgnoresBracketsInsideStrings) {
    std::string text = "[\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"]";
    EXPECT_TRUE(json::parse(text).has_value());
}

TEST(JsonWrite, SortsKeysEscapesSlashAndFallsBack) {
    Json value = {{"b", "a/b"}, {"a", {1, 2.5, nullptr, true}}};
    EXPECT_EQ(json::write(value), R"({"a":[1,2.5,null,true],"b":"a\/b"})");
    EXPECT_EQ(json::write(Json("x")), R"("x")");
    EXPECT_EQ(json::write(value, json::Slashes::unescaped), R"({"a":[1,2.5,null,true],"b":"a/b"})");
    EXPECT_EQ(json::write(Json{{"bad", std::string("\xFF")}}, json::Slashes::unescaped), "{}");
    EXPECT_EQ(json::write(Json{{"bad", std::string("\xFF")}}), "{}");
    EXPECT_EQ(json::write(Json{{"nan", std::nan("")}}), "{}");
    EXPECT_EQ(json::write(Json::array({std::numeric_limits<double>::infinity()})), "{}");
}

TEST(JsonAccessors, AreStrict) {
    auto doc = *json::parse(
        R"({"t":true,"one":1,"onef":1.0,"half":1.5,"big":9007199254740992,"max":9007199254740991,
            "neg":-9007199254740991,"s":"x","n":null})");
    EXPECT_EQ(json::boolean(doc, "t"), true);
    EXPECT_EQ(json::boolean(doc, "one"), std::nullopt);  // a number is never a Boolean
    EXPECT_EQ(json::integer(doc, "t"), std::nullopt);    // a Boolean is never a number
    EXPECT_EQ(json::number(doc, "t"), std::nullopt);
    EXPECT_EQ(json::integer(doc, "one"), 1);
    EXPECT_EQ(json::integer(doc, "onef"), 1);
    EXPECT_EQ(json::integer(doc, "half"), std::nullopt);
    EXPECT_EQ(json::integer(doc, "big"), std::nullopt);
    EXPECT_EQ(json::integer(doc, "max"), 9007199254740991);
    EXPECT_EQ(json::integer(doc, "neg"), -9007199254740991);
    EXPECT_EQ(json::string(doc, "s"), "x");
    EXPECT_EQ(json::string(doc, "n"), std::nullopt);
    EXPECT_EQ(json::string(doc, "missing"), std::nullopt);
    EXPECT_EQ(json::string(Json::array(), "s"), std::nullopt);
}

TEST(JsonAccessors, Int64TakesWholeNumbersOfTheFullRangeOnly) {
    const struct {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},  // read as unsigned
        {"18446744073709551615", std::nullopt},
        {"9223372036854775808.0", std::nullopt},  // 2^63 as a double
        {"-9223372036854775808.0", INT64_MIN},
        {"1e19", std::nullopt},
        {"-1e19", std::nullopt},
        {"1e0", 1},
        {"7.0", 7},
        {"-0", 0},
        {"-0.0", 0},
        {"7.5", std::nullopt},
        {"true", std::nullopt},
        {"false", std::nullopt},
        {"\"7\"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.text);
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(json::int64(*value), c.value) << c.text;
    }
}

}  // namespace
}  // namespace tolvane
