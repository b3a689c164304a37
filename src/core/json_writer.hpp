#pragma once
// Compact JSON text of a value, written in one pass: keys in the value's (sorted) order, no
// white space, the escapes JSON requires ("\"", "\\", control characters, with \b \f \n \r \t
// in short form and the rest as lower-case \u00xx), non-ASCII text as raw UTF-8, and
// optionally "/" as "\/". The same bytes as nlohmann's dump(), in a fraction of its time.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tolvane {

struct JsonWriter {
    // Nothing when the value cannot be written: invalid UTF-8 in a string or key, a number
    // that is not finite, or binary data.
    static std::optional<std::string> write(const nlohmann::json& value, bool escapeSlash);
    // The length of what write() gives, without building the text.
    static std::optional<std::size_t> writtenSize(const nlohmann::json& value, bool escapeSlash);

    // True when one of the eight bytes of `word` is below 0x20, '"' or '\\': the bytes that a
    // JSON string cannot hold as they are. Writers pass over plain text a word at a time.
    static constexpr bool wordHoldsEscape(std::uint64_t word) {
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        const std::uint64_t quote = word ^ (ones * '"'), backslash = word ^ (ones * '\\');
        return (((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) |
                ((backslash - ones) & ~backslash)) &
               highs;
    }
};

}  // namespace tolvane
