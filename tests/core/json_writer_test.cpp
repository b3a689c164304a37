/*
 * Compares JsonWriter with nlohmann::json's own compact dump, with every "/" escaped when asked,
 * in both slash modes. The cases cover scalars, strings with control and multi-byte characters,
 * and nested containers. writtenSize must equal the byte length that write produces. For values
 * with no JSON text (invalid UTF-8, NaN, infinity or binary data), write and writtenSize must both
 * return nothing.
 */
#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvane {
namespace {

using nlohmann::json;

// nlohmann's own compact text, with "/" escaped where asked: what the writer must match.
std::string reference(const json& value, bool escapeSlash) {
    // Indent -1 gives compact output, and ensure_ascii false leaves UTF-8 as raw bytes. The strict
    // handler throws on invalid UTF-8, so this reference is only built for values the writer
    // accepts.
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::strict);
    if (!escapeSlash) return text;
    std::string out;
    // In compact output a slash can only occur inside string contents, so putting a backslash
    // before each one yields the escaped form.
    for (char c : text) {
        if (c == '/') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

TEST(JsonWriter, WritesTheSameBytesAsTheLibrary) {
    std::string controls;
    // All 32 bytes below 0x20 must be escaped, whereas 0x7F, added next, is written raw.
    for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
    const json cases[] = {
        nullptr,
        true,
        json::array(),
        json::object(),
        0,
        -0.0,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        2.5,
        1e100,
        -1.5e-7,
        0.1,
        "",
        controls + "\x7F \"quoted\" back\\slash a/b </script>",
        "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF",  // raw UTF-8 of 2, 3 and 4 bytes
        std::string("nul\0inside", 10),
        json{{"b", {1, 2.25, nullptr, "x/y"}}, {"a", {{"z", false}, {"k\n/", json::object()}}}},
        json::array({json::array({json::array()}), "", 7}),
    };
    for (const auto& value : cases) {
        for (bool slash : {true, false}) {
            auto written = JsonWriter::write(value, slash);
            ASSERT_TRUE(written) << reference(value, slash);
            EXPECT_EQ(*written, reference(value, slash));
            EXPECT_EQ(JsonWriter::writtenSize(value, slash), written->size());
        }
    }
}

TEST(JsonWriter, FindsWhatNeedsEscapingAtEveryPlaceOfALongText) {
    const std::string specials[] = {
        "\"", "\\",   "/", "\x01", "\x1F", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
        " ",  "\x7F", "~"};
    for (const auto& special : specials) {
        // Each special is put at every offset from 0 to 19 of a 24-byte run. A writer that scans
        // several bytes at a time therefore meets it at each alignment.
        for (std::size_t at = 0; at < 20; ++at) {
            std::string text(24, 'a');
            text.insert(at, special);
            for (bool slash : {true, false}) {
                EXPECT_EQ(JsonWriter::write(json(text), slash), reference(json(text), slash))
                    << at << " " << special;
            }
        }
    }
    // A broken sequence is found wherever it stands.
    for (std::size_t at = 0; at < 20; ++at) {
        std::string text(24, 'a');
        text.insert(at, "\xE2\x82");
        EXPECT_FALSE(JsonWriter::write(json(text), true)) << at;
    }
}

TEST(JsonWriter, RefusesWhatHasNoJsonText) {
    const json cases[] = {
        std::string("\xFF"),
        std::string("\xC0\xAF"),          // overlong
        std::string("\xED\xA0\x80"),      // surrogate
        std::string("\xF4\x90\x80\x80"),  // above U+10FFFF
        std::string("ok\xE2\x82"),        // cut short
        json{{std::string("\x80"), 1}},   // in a key
        json::array({1, std::nan("")}),
        std::numeric_limits<double>::infinity(),
        json::binary({1, 2}),
    };
    for (const auto& value : cases) {
        EXPECT_FALSE(JsonWriter::write(value, true));
        EXPECT_FALSE(JsonWriter::writtenSize(value, false));
    }
}

}  // namespace
}  // namespace tolvane
