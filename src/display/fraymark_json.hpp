#pragma once
// Strict reading of untrusted JSON and one canonical written form. Everything the player
// display takes from the game master's page or from a paired device goes through these, so
// that a Boolean never passes for a number (or the reverse) and an "integer" is integral.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tolvane {

struct FraymarkJSON {
    // A value that may be absent: nullptr stands for a missing key, which is not JSON null.
    using Value = const Json*;

    // The top-level object of the bytes; nothing for invalid JSON or any other top-level kind.
    static std::optional<Json> object(std::string_view bytes);

    // The member `key` of an object; nullptr when it is missing or `object` is no object.
    static Value field(const Json& object, std::string_view key);

    static bool isBool(Value value);
    // The Boolean's own value; nothing for everything that is not a JSON Boolean.
    static std::optional<bool> boolean(Value value);
    // True only for the JSON literal true.
    static bool exactTrue(Value value);
    // A finite number that is not a Boolean.
    static std::optional<double> number(Value value);
    // An integral number of magnitude at most 2^53 - 1 (2.0 counts as 2; -0 gives 0).
    static std::optional<std::int64_t> integer(Value value);

    // Compact JSON with the keys of every object sorted; a scalar at the top level is allowed.
    // Empty when the value cannot be written (a non-finite number, text that is not UTF-8).
    static std::string canonical(const Json& value);
};

}  // namespace tolvane
