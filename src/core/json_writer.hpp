#pragma once
// Compact JSON text of a value, written in one pass: keys in the value's (sorted) order, no
// white space, the escapes JSON requires ("\"", "\\", control characters, with \b \f \n \r \t
// in short form and the rest as lower-case \u00xx), non-ASCII text as raw UTF-8, and
// optionally "/" as "\/". The same bytes as nlohmann's dump(), in a fraction of its time.
#include <cstddef>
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
};

}  // namespace tolvane
