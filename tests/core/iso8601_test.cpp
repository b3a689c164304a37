/*
 * Checks the conversion between whole seconds since the Unix epoch and UTC text in ISO 8601 form,
 * plus the flooring of milliseconds to seconds. Writing always gives Z and whole seconds. Reading
 * accepts only a strict form: uppercase T and Z or a ±HH:MM offset, no fractions, no surrounding
 * whitespace, and only real calendar days and times.
 */
#include "core/iso8601.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

TEST(Iso8601, WritesUtcWholeSeconds) {
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1769860800, "2026-01-31T12:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {1769860800 + 7776000, "2026-05-01T12:00:00Z"},  // 90 days later
    };
    // Each case goes both ways: writing the seconds gives the text, and reading the text gives the
    // seconds back. Negative values and the largest four-digit year are included.
    for (const auto& c : cases) {
        EXPECT_EQ(iso8601::write(c.seconds), c.text);
        EXPECT_EQ(iso8601::read(c.text), c.seconds) << c.text;
    }
}

// Division rounds toward minus infinity: 1999 ms gives 1, while -1 ms gives -1 rather than 0, and
// -1000 ms gives exactly -1.
TEST(Iso8601, FloorsMilliseconds) {
    EXPECT_EQ(iso8601::floorSeconds(1999), 1);
    EXPECT_EQ(iso8601::floorSeconds(2000), 2);
    EXPECT_EQ(iso8601::floorSeconds(-1), -1);
    EXPECT_EQ(iso8601::floorSeconds(-1000), -1);
}

TEST(Iso8601, ReadsZonesStrictly) {
    const std::int64_t noon = 1769860800;  // 2026-01-31T12:00:00Z
    const struct {
        std::string text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"2026-01-31T12:00:00Z", noon},
        {"2026-01-31T14:00:00+02:00", noon},
        {"2026-01-31T06:30:00-05:30", noon},
        {"2026-02-01T00:00:00+12:00", noon},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2026-01-31T12:00:00.5Z", std::nullopt},  // fractions are refused
        {"2026-01-31T12:00:00.000Z", std::nullopt},
        {"2026-01-31T12:00:00", std::nullopt},  // no zone
        {"2026-01-31T12:00:00z", std::nullopt},
        {"2026-01-31t12:00:00Z", std::nullopt},
        {"2026-01-31 12:00:00Z", std::nullopt},
        {"2026-01-31T12:00:00+0200", std::nullopt},
        {"2026-01-31T12:00:00+02", std::nullopt},
        {"2026-01-31T12:00:00+24:00", std::nullopt},
        {"2026-01-31T12:00:00+02:60", std::nullopt},
        {"2026-01-31T12:00:00Z\n", std::nullopt},
        {" 2026-01-31T12:00:00Z", std::nullopt},
        {"2026-1-31T12:00:00Z", std::nullopt},
        {"+2026-01-31T12:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-00-01T00:00:00Z", std::nullopt},
        {"2026-02-29T00:00:00Z", std::nullopt},  // not a leap year
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2026-04-31T00:00:00Z", std::nullopt},
        {"2026-01-00T00:00:00Z", std::nullopt},
        {"2026-01-31T24:00:00Z", std::nullopt},
        {"2026-01-31T12:60:00Z", std::nullopt},
        {"2026-01-31T12:00:60Z", std::nullopt},  // no leap seconds
        {"2026-01-31T1a:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    // An offset is subtracted to reach UTC: 14:00 at +02:00 is 12:00, 06:30 at -05:30 is 12:00,
    // and +12:00 moves the time back across a day boundary. Hour 24, minute 60, second 60 and
    // offset hours of 24 are refused.
    for (const auto& c : cases) {
        EXPECT_EQ(iso8601::read(c.text), c.seconds) << c.text;
    }
}

}  // namespace
}  // namespace tolvane
