/*
 * Exercises the Json helpers. parse and parseObject read bytes into an optional value, write and
 * canonical turn values back into text, and the accessors pull typed members out of a document.
 * Reading returns nothing rather than throwing on numbers outside double range, bad surrogates,
 * invalid UTF-8, non-white-space after the value, or nesting past 512 levels. When a value has no
 * JSON text, write gives "{}" and canonical gives an empty string.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvane {
namespace {

// parse takes any top-level value, a bare string included. The 512- and 513-bracket cases pin the
// depth limit exactly, and the 600 unclosed brackets fail either way.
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
        // Nothing but white space may follow the value; a NUL is no end of the input.
        {std::string("{\"enabled\":true}\0junk", 21), false},
        {std::string("{\"a\":1}\0", 8), false},
        {std::string("[\"a\0b\"]", 7), false},
        {std::string("[\"a\\\0\"]", 7), false},
        {"{\"a\":1} \r\n\t", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::parse(c.bytes).has_value(), c.ok) << c.bytes.substr(0, 40);
    }
    EXPECT_EQ((*json::parse(R"({"a":1,"a":2})"))["a"], 2);  // the last duplicate wins
}

TEST(JsonRead, DepthCountIgnoresBracketsInsideStrings) {
    // Appended in place: a chain of + here trips a false -Warray-bounds of g++ 12 at -O2.
    std::string text = "[\"";
    // The first quote opens a string that holds 2000 brackets, an escaped quote that does not
    // close it, and 2000 braces. The whole text is one array holding one string, so a depth count
    // that looked inside strings would see 4000 levels and refuse it.
    text.append(2000, '[').append("\\\"").append(2000, '{').append("\"]");
    EXPECT_TRUE(json::parse(text).has_value());
}

// Keys come out sorted, even though "b" was given first. "/" becomes "\/" unless
// Slashes::unescaped is passed. Any member with invalid UTF-8 or a non-finite number turns the
// whole output into "{}", even for a top-level array.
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

// json::string answers only for a member that holds a JSON string. A null, a number, a missing key
// or a non-object document all give nullopt, and boolean gives nullopt on a non-object too.
TEST(JsonAccessors, StringsAndMissingKeys) {
    auto doc = *json::parse(R"({"s":"x","n":null,"one":1})");
    EXPECT_EQ(json::string(doc, "s"), "x");
    EXPECT_EQ(json::string(doc, "n"), std::nullopt);
    EXPECT_EQ(json::string(doc, "one"), std::nullopt);
    EXPECT_EQ(json::string(doc, "missing"), std::nullopt);
    EXPECT_EQ(json::string(Json::array(), "s"), std::nullopt);
    EXPECT_EQ(json::boolean(Json::array(), "s"), std::nullopt);
}

TEST(JsonAccessors, KeepBooleansAndNumbersApart) {
    const Json doc =
        *json::parseObject(R"({"t":true,"f":false,"zero":0,"one":1,"ts":"true","three":"3",
        "n":null,"seven":7,"sevenf":7.0,"sevenhalf":7.5,"neg":-3,"max":9007199254740991,
        "over":9007199254740992,"huge":1e300,"negzero":-0.0,"onehalf":1.5,"big":18446744073709551615,
        "exact":9007199254740993})");
    // Each row states what every accessor returns for one key. boolean and exactTrue answer only
    // for real booleans, never for "true" as a string. number gives any finite numeric value.
    // integer also needs a whole value no larger in magnitude than 9007199254740991 (2^53 - 1). So
    // 2^53, 1e300 and the 64-bit maximum get a number but no integer, while -0.0 gives 0.
    const struct {
        const char* key;
        bool isBool;
        std::optional<bool> boolean;
        bool exactTrue;
        std::optional<double> number;
        std::optional<std::int64_t> integer;
    } cases[] = {
        {"t", true, true, true, std::nullopt, std::nullopt},
        {"f", true, false, false, std::nullopt, std::nullopt},
        {"zero", false, std::nullopt, false, 0.0, 0},
        {"one", false, std::nullopt, false, 1.0, 1},
        {"ts", false, std::nullopt, false, std::nullopt, std::nullopt},
        {"three", false, std::nullopt, false, std::nullopt, std::nullopt},
        {"n", false, std::nullopt, false, std::nullopt, std::nullopt},
        {"missing", false, std::nullopt, false, std::nullopt, std::nullopt},
        {"seven", false, std::nullopt, false, 7.0, 7},
        {"sevenf", false, std::nullopt, false, 7.0, 7},
        {"sevenhalf", false, std::nullopt, false, 7.5, std::nullopt},
        {"neg", false, std::nullopt, false, -3.0, -3},
        {"max", false, std::nullopt, false, 9007199254740991.0, 9007199254740991},
        {"over", false, std::nullopt, false, 9007199254740992.0, std::nullopt},
        {"huge", false, std::nullopt, false, 1e300, std::nullopt},
        {"negzero", false, std::nullopt, false, -0.0, 0},
        {"onehalf", false, std::nullopt, false, 1.5, std::nullopt},
        {"big", false, std::nullopt, false, 18446744073709551615.0, std::nullopt},
        // Too large for a double to hold exactly: refused rather than altered.
        {"exact", false, std::nullopt, false, 9007199254740992.0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const Json* v = json::member(doc, c.key);
        EXPECT_EQ(json::boolean(v).has_value(), c.isBool);
        EXPECT_EQ(json::boolean(v), c.boolean);
        EXPECT_EQ(json::exactTrue(v), c.exactTrue);
        EXPECT_EQ(json::number(v), c.number);
        EXPECT_EQ(json::integer(v), c.integer);
    }
    EXPECT_EQ(json::integer(nullptr), std::nullopt);
    EXPECT_FALSE(std::signbit(static_cast<double>(*json::integer(json::member(doc, "negzero")))));
}

// Unlike parsed text, values built in memory can hold infinity or NaN. number and integer refuse
// them, and canonical signals failure with an empty string.
TEST(JsonAccessors, NonFiniteNumbersBuiltInMemoryAreRefused) {
    const Json inf = std::numeric_limits<double>::infinity();
    const Json nan = std::nan("");
    EXPECT_EQ(json::number(&inf), std::nullopt);
    EXPECT_EQ(json::integer(&nan), std::nullopt);
    EXPECT_EQ(json::canonical(Json{{"a", inf}}), "");
    EXPECT_EQ(json::canonical(Json::array({nan})), "");
}

// parseObject keeps only a top-level object. Any other kind of value, and any text the reader
// refuses, gives nullopt. An empty object is still a value.
TEST(JsonRead, ObjectAcceptsOnlyATopLevelObject) {
    const struct {
        std::string bytes;
        bool object;
    } cases[] = {
        {"{}", true},
        {R"({"a":[1,{"b":null}]})", true},
        {"[]", false},
        {R"("text")", false},
        {"null", false},
        {"12", false},
        {"true", false},
        {"not json", false},
        {"", false},
        {R"({"since":1e999})", false},   // out of range: refused, never an abort
        {R"({"a":"\ud800"})", false},    // lone surrogate
        {std::string(600, '{'), false},  // nested too deep
        {"{\"a\":\"\xFF\"}", false},     // not UTF-8
        {R"({"a":1} {"b":2})", false},
    };
    for (const auto& c : cases) {
        auto result = json::parseObject(c.bytes);
        EXPECT_EQ(result.has_value(), c.object) << c.bytes.substr(0, 40);
        if (result) {
            EXPECT_TRUE(result->is_object());
        }
    }
    EXPECT_TRUE(json::parseObject("{}")->empty());
}

// The two documents receive the same members in opposite insertion orders, nested object included.
// canonical sorts keys at every level, so both print alike. It leaves "/" unescaped, keeps 1
// distinct from "1", and returns an empty string for a value that is not UTF-8.
TEST(JsonWrite, CanonicalIsIndependentOfInsertionOrder) {
    Json ba = Json::object();
    ba["b"] = 1;
    ba["a"] = Json::object();
    ba["a"]["y"] = true;
    ba["a"]["x"] = nullptr;
    Json ab = Json::object();
    ab["a"] = Json::object();
    ab["a"]["x"] = nullptr;
    ab["a"]["y"] = true;
    ab["b"] = 1;
    EXPECT_EQ(json::canonical(ba), R"({"a":{"x":null,"y":true},"b":1})");
    EXPECT_EQ(json::canonical(ba), json::canonical(ab));
    EXPECT_EQ(json::canonical(Json(42)), "42");
    EXPECT_EQ(json::canonical(Json("a/b")), R"("a/b")");
    EXPECT_NE(json::canonical(Json{{"a", 1}}), json::canonical(Json{{"a", "1"}}));
    EXPECT_EQ(json::canonical(Json(std::string("\xC3"))), "");  // not UTF-8
}

// int64 covers the whole signed 64-bit range, which is wider than integer's 2^53 limit.
// -9223372036854775808.0 is -2^63: a double holds it exactly and it is in range, so it gives
// INT64_MIN. 9223372036854775808.0 is 2^63, one past INT64_MAX, so it is refused just like 1e19.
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
