/*
 * Converts between whole seconds since 1970 and fixed-layout ISO 8601 text. write splits the
 * seconds into days and time of day, then turns the day count into a calendar date. read checks
 * the layout and every field, turns the date back into days, and takes the zone offset away to get
 * UTC. Both directions share the day-count helpers, so any text that read accepts maps to the same
 * instant that write would produce for it.
 */
#include "core/iso8601.hpp"

#include <cstdio>

namespace tolvane::iso8601 {

namespace {

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and back
// (H. Hinnant's civil calendar algorithms).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    // Counts the year from March, so January and February belong to the year before and a leap day
    // falls last; 2000-02-29 is handled as day 365 of year 1999.
    y -= m <= 2;
    // Rounds toward negative infinity, so years before 0 still land in the right 400-year era.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<int>(y - era * 400);
    const int doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

Civil civilFromDays(std::int64_t z) {
    z += 719468;
    // Floor division here too, so days before 0000-03-01 get a negative era rather than era 0.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool leapYear(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(std::int64_t y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// The number of `count` ASCII digits at `pos`, or -1.
int digits(std::string_view text, std::size_t pos, std::size_t count) {
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::string write(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Floors negative seconds: -1 gives days 0 and rest -1, which becomes days -1 and rest 86399,
    // so the output is 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const Civil date = civilFromDays(days);
    char out[48];
    std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<long long>(date.year), date.month, date.day,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    return out;
}

std::optional<std::int64_t> read(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS is 19 characters; then "Z" (20 in all) or "+HH:MM" (25).
    if (text.size() != 20 && text.size() != 25) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2), minute = digits(text, 14, 2),
              second = digits(text, 17, 2);
    // Calling daysInMonth turns away dates that do not exist, such as 2023-02-29; year 0000 passes
    // and counts as a leap year.
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
        return std::nullopt;
    }
    std::int64_t offset = 0;
    if (text.size() == 20) {
        if (text[19] != 'Z') return std::nullopt;
    } else {
        const char sign = text[19];
        const int offsetHours = digits(text, 20, 2), offsetMinutes = digits(text, 23, 2);
        if ((sign != '+' && sign != '-') || text[22] != ':' || offsetHours < 0 ||
            offsetHours > 23 || offsetMinutes < 0 || offsetMinutes > 59) {
            return std::nullopt;
        }
        // "+02:00" gives 7200; local time minus the offset is UTC, so 12:00:00+02:00 reads as
        // 10:00:00Z.
        offset = (offsetHours * 60 + offsetMinutes) * 60;
        if (sign == '-') offset = -offset;
    }
    const std::int64_t days = daysFromCivil(year, month, day);
    return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace tolvane::iso8601
