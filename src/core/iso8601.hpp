#pragma once
// Internet date and time (ISO 8601 with a four-digit year), as stored in files and exchanged
// with the suite's programs: written in UTC with whole seconds and "Z", read strictly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::iso8601 {

// "YYYY-MM-DDTHH:MM:SSZ" for whole seconds since 1970 (years beyond 9999 get more digits,
// years before 1 a sign; neither is read back).
std::string write(std::int64_t seconds);

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SS" followed by "Z" or an offset "+HH:MM" or
// "-HH:MM"; nothing for any other text (fractions of a second, a missing zone, a date that
// does not exist, anything around it).
std::optional<std::int64_t> read(std::string_view text);

// Whole seconds (rounded down) of milliseconds since 1970.
constexpr std::int64_t floorSeconds(std::int64_t millis) {
    return millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
}

}  // namespace tolvane::iso8601
