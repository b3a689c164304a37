#pragma once
// Checks a JSON object without building it: accepts exactly what json::parseObject accepts,
// in a fraction of its time and without allocating, and hands over the text of each
// top-level member. For routes that keep a posted document as it came and read only a few
// of its members now.
#include <functional>
#include <string_view>

namespace tolvane {

struct JsonScanner {
    // Called for each top-level member in order, duplicates included: the key (escapes
    // decoded) and the exact text of its value, which json::parse reads. The view of the key
    // lasts only for the call.
    using Member = std::function<void(std::string_view key, std::string_view value)>;

    // Whether `bytes` is a document json::parseObject accepts. Members are handed over while
    // scanning, so a caller keeps what it saw only when this answers true.
    static bool objectMembers(std::string_view bytes, const Member& member);
};

}  // namespace tolvane
