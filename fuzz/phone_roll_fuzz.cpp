// A phone's roll as the game master's window will see it: only the listed members, cleaned
// dice within their bounds, and an animation only when it is small.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "core/text.hpp"
#include "phone/phone_session_host.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto body = json::parseObject(std::string_view(reinterpret_cast<const char*>(data), size));
    // Input that is not a JSON object, or that rollEntry turns down, ends the run early; only a
    // kept entry is checked.
    if (!body) return 0;
    auto entry = PhoneSessionHost::rollEntry(*body);
    if (!entry) return 0;
    // Any key outside these ten fails the run, so rollEntry must drop unknown members rather than
    // pass them through.
    static const std::set<std::string> listed{
        "id",      "characterId", "title",   "total",   "criticalFailure",
        "outcome", "dice",        "ruleset", "success", "animation"};
    for (auto it = entry->begin(); it != entry->end(); ++it) {
        if (!listed.count(it.key())) std::abort();
    }
    // Title and other lengths are counted by graphemeCount, not bytes; an empty title fails.
    const std::string& title = (*entry)["title"];
    if (title.empty() || text::graphemeCount(title) > 120) std::abort();
    if (text::graphemeCount((*entry)["outcome"].get<std::string>()) > 500) std::abort();
    const Json& dice = (*entry)["dice"];
    if (dice.size() > 40) std::abort();
    for (const auto& die : dice) {
        // Each die must have exactly three members, since sides, values and label are read below;
        // any extra key fails.
        if (die.size() != 3) std::abort();
        const Json& sides = die["sides"];
        if (!sides.is_number_integer() || sides < 2 || sides > 100) std::abort();
        if (die["values"].size() > 100) std::abort();
        for (const auto& value : die["values"]) {
            if (!value.is_number_integer() || value < 0 || value > 100000) std::abort();
        }
        if (text::graphemeCount(die["label"].get<std::string>()) > 80) std::abort();
    }
    // The animation is measured by its written JSON text, so a kept one must fit within
    // animationBytesLimit bytes once serialized.
    if (entry->contains("animation") &&
        json::write((*entry)["animation"]).size() > PhoneSessionHost::animationBytesLimit)
        std::abort();
    return 0;
}
