#pragma once
// JSON values from outside and to outside. Reading never throws and refuses what the
// platform reader refuses (deep nesting, numbers out of range, invalid UTF-8, lone
// surrogates, anything after the value); writing sorts keys, escapes "/" and falls back
// to "{}". The strict accessors are the only way values from outside are read.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

using Json = nlohmann::json;

namespace json {

inline constexpr int maxDepth = 512;
inline constexpr std::int64_t maxSafeInteger = 9007199254740991;  // 2^53 - 1

// Parses a whole document. Any top-level value is accepted (fragments); callers that
// need an object check it. A leading UTF-8 byte-order mark is skipped; any byte after the
// value other than white space (a NUL included) makes the document invalid.
std::optional<Json> parse(std::string_view bytes);

// Parses and requires a top-level object.
std::optional<Json> parseObject(std::string_view bytes);

enum class Slashes { escaped, unescaped };

// Compact, sorted keys, "/" written as "\/" unless asked otherwise (bodies for peers that
// carry Base64, which is full of "/"); a value that cannot be written (invalid UTF-8 in a
// string, a non-finite number) gives "{}".
std::string write(const Json& value, Slashes slashes = Slashes::escaped);

// Compact with sorted keys and nothing escaped beyond what JSON requires; a scalar at the
// top level is allowed. Empty when the value cannot be written, so that two different
// values never give the same text.
std::string canonical(const Json& value);

// True when no number inside the value is infinite or NaN (which JSON cannot hold).
bool finiteThroughout(const Json& value);

// Strict accessors: a Boolean is never a number, a number is finite, an integer must be
// integral and within +-(2^53 - 1) (2.0 counts as 2, -0 gives 0). A value may be absent:
// nullptr stands for a missing key, which is not JSON null. Missing keys and wrong types
// give nothing.
const Json* member(const Json& object, std::string_view key);
std::optional<bool> boolean(const Json* value);
std::optional<double> number(const Json* value);
std::optional<std::int64_t> integer(const Json* value);
std::optional<std::string> string(const Json* value);
// True only for the JSON literal true.
bool exactTrue(const Json* value);
// A whole-valued number within the signed 64-bit range (1e0 and 7.0 count, 2^63 and 1e19 do
// not); a Boolean is never one. For records whose integers are 64-bit rather than the
// platform's safe range.
std::optional<std::int64_t> int64(const Json* value);

inline std::optional<bool> boolean(const Json& value) {
    return boolean(&value);
}
inline std::optional<double> number(const Json& value) {
    return number(&value);
}
inline std::optional<std::int64_t> integer(const Json& value) {
    return integer(&value);
}
inline std::optional<std::string> string(const Json& value) {
    return string(&value);
}
inline std::optional<std::int64_t> int64(const Json& value) {
    return int64(&value);
}

inline std::optional<bool> boolean(const Json& object, std::string_view key) {
    return boolean(member(object, key));
}
inline std::optional<double> number(const Json& object, std::string_view key) {
    return number(member(object, key));
}
inline std::optional<std::int64_t> integer(const Json& object, std::string_view key) {
    return integer(member(object, key));
}
inline std::optional<std::string> string(const Json& object, std::string_view key) {
    return string(member(object, key));
}

}  // namespace json
}  // namespace tolvane
