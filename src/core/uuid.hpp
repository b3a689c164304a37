#pragma once
// UUIDs in their text form: 32 hexadecimal digits in groups of 8-4-4-4-12.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::uuid {

using Bytes = std::array<std::uint8_t, 16>;

// The 16 bytes of a UUID text; the whole text must be the UUID (hexadecimal digits in either
// case, hyphens at 8, 13, 18 and 23, nothing trimmed, nothing around it).
std::optional<Bytes> parse(std::string_view text);
bool valid(std::string_view text);
// A UUID text in lower case only, the form this program writes.
bool validLower(std::string_view text);

// A new random (version 4) UUID in lower case. Without any secure random source the
// program cannot go on safely, so it ends with a log line.
std::string randomLower();

}  // namespace tolvane::uuid
