// Arbitrary bytes through the object scanner beside the reader. Checks: both accept the same
// documents, and for an accepted one the members handed over read, the last of each key
// winning, as the reader's object.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "core/json.hpp"
#include "core/json_scanner.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string, std::less<>> members;
    const bool scanned =
        JsonScanner::objectMembers(text, [&](std::string_view key, std::string_view value) {
            members[std::string(key)] = std::string(value);
        });
    auto object = json::parseObject(text);
    if (scanned != object.has_value()) std::abort();
    if (!object) return 0;
    if (members.size() != object->size()) std::abort();
    for (const auto& [key, value] : members) {
        auto read = json::parse(value);
        const Json* expected = json::member(*object, key);
        if (!read || expected == nullptr || *read != *expected) std::abort();
    }
    return 0;
}
