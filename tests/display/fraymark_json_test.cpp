/*
 * Checks the JSON helper's parsing and typed accessors. object() accepts only a well-formed
 * top-level object. The accessors keep booleans, strings and numbers apart, and give an integer
 * only for whole values a double holds exactly. canonical() writes keys in an order that does not
 * depend on insertion, and gives an empty string for non-finite numbers or invalid UTF-8. Each
 * test parses literals or builds values in memory and compares the results row by row.
 */
#include "display/fraymark_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvane {
namespace {

using J = FraymarkJSON;

TEST(FraymarkJSON, AccessorsKeepBooleansAndNumbersApart) {
    // Booleans, numbers, strings that look like booleans or numbers, and null sit under separate
    // keys, so each row checks one kind.
    const Json doc = *J::object(R"({"t":true,"f":false,"zero":0,"one":1,"ts":"true","three":"3",
        "n":null,"seven":7,"sevenf":7.0,"sevenhalf":7.5,"neg":-3,"max":9007199254740991,
        "over":9007199254740992,"huge":1e300,"negzero":-0.0,"onehalf":1.5,"big":18446744073709551615,
        "exact":9007199254740993})");
    // Each row gives a key's expected results: whether it is a boolean, its boolean, whether it is
    // exactly true, its number and its integer. An integer comes back only for whole values up to
    // 9007199254740991, which is 2^53 − 1. 9007199254740992 already gives only a number, while 7.0
    // counts as the integer 7.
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
    // SCOPED_TRACE adds the key to any failure message, so a failing row can be identified.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const Json* v = J::field(doc, c.key);
        EXPECT_EQ(J::isBool(v), c.isBool);
        EXPECT_EQ(J::boolean(v), c.boolean);
        EXPECT_EQ(J::exactTrue(v), c.exactTrue);
        EXPECT_EQ(J::number(v), c.number);
        EXPECT_EQ(J::integer(v), c.integer);
    }
    // A null pointer is accepted and gives no integer.
    EXPECT_EQ(J::integer(nullptr), std::nullopt);
    // -0.0 becomes the integer 0, whose double form has no sign bit, so the negative sign is not
    // carried over.
    EXPECT_FALSE(std::signbit(static_cast<double>(*J::integer(J::field(doc, "negzero")))));
}

// Values built in memory, unlike parsed ones, can hold infinity or NaN. The accessors refuse them,
// and canonical() gives an empty string whether the value sits inside an object or an array.
TEST(FraymarkJSON, NonFiniteNumbersBuiltInMemoryAreRefused) {
    const Json inf = std::numeric_limits<double>::infinity();
    const Json nan = std::nan("");
    EXPECT_EQ(J::number(&inf), std::nullopt);
    EXPECT_EQ(J::integer(&nan), std::nullopt);
    EXPECT_EQ(J::canonical(Json{{"a", inf}}), "");
    EXPECT_EQ(J::canonical(Json::array({nan})), "");
}

TEST(FraymarkJSON, ObjectAcceptsOnlyATopLevelObject) {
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
    // Only the first 40 bytes are printed on failure, because one case is 600 characters long.
    for (const auto& c : cases) {
        auto result = J::object(c.bytes);
        EXPECT_EQ(result.has_value(), c.object) << c.bytes.substr(0, 40);
        if (result) {
            EXPECT_TRUE(result->is_object());
        }
    }
    // The accepted empty object stays empty.
    EXPECT_TRUE(J::object("{}")->empty());
}

TEST(FraymarkJSON, CanonicalIsIndependentOfInsertionOrder) {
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
    // Both insertion orders give the same compact text, with a before b and x before y.
    EXPECT_EQ(J::canonical(ba), R"({"a":{"x":null,"y":true},"b":1})");
    EXPECT_EQ(J::canonical(ba), J::canonical(ab));
    EXPECT_EQ(J::canonical(Json(42)), "42");
    EXPECT_EQ(J::canonical(Json("a/b")), R"("a/b")");
    // The number 1 and the string "1" stay distinct in canonical form.
    EXPECT_NE(J::canonical(Json{{"a", 1}}), J::canonical(Json{{"a", "1"}}));
    EXPECT_EQ(J::canonical(Json(std::string("\xC3"))), "");  // not UTF-8
}

}  // namespace
}  // namespace tolvane
