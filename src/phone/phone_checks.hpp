#pragma once
// Whole-string checks of the ids and words that phones and the game master's window send.
#include <cstddef>
#include <string_view>

namespace tolvane::phone_checks {

// Hexadecimal digits of either case and hyphens, from `least` to `most` bytes.
inline bool hexId(std::string_view text, std::size_t least, std::size_t most) {
    if (text.size() < least || text.size() > most) return false;
    for (char c : text) {
        bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A lower-case letter or digit, then up to 127 of those, ".", "_", ":" or "-".
inline bool ruleset(std::string_view text) {
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (text.empty() || text.size() > 128 || !alnum(text[0])) return false;
    for (char c : text.substr(1)) {
        if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
    }
    return true;
}

}  // namespace tolvane::phone_checks
