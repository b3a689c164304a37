// The sync body reader against the reading it replaced, which parsed the whole document into a
// tree and walked it: for any bytes both must give the same acknowledged operations and the same
// valid characters, in the same order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/json.hpp"
#include "core/text.hpp"
#include "phone/phone_checks.hpp"
#include "phone/phone_session_host.hpp"

using namespace tolvane;

namespace {

// Reference reader built on a full parse. A single non-string item discards the whole acknowledged
// list, and a single non-object entry discards every character. Otherwise each character entry is
// kept or skipped on its own.
PhoneSessionHost::SyncBody treeReadSync(std::string_view bytes) {
    PhoneSessionHost::SyncBody out;
    auto body = json::parseObject(bytes);
    // When the body does not parse, both lists stay empty.
    if (!body) return out;
    if (const Json* acknowledged = json::member(*body, "acknowledged");
        acknowledged && acknowledged->is_array()) {
        // For example, ["a", 1] yields no acknowledgements at all, not ["a"].
        bool strings = std::all_of(acknowledged->begin(), acknowledged->end(),
                                   [](const Json& item) { return item.is_string(); });
        if (strings) {
            for (const auto& item : *acknowledged) out.acknowledged.push_back(item);
        }
    }
    const Json* characters = json::member(*body, "characters");
    if (!characters || !characters->is_array()) return out;
    // One bad entry such as [{...valid...}, 5] drops the valid entry before it too.
    if (!std::all_of(characters->begin(), characters->end(),
                     [](const Json& item) { return item.is_object(); })) {
        return out;
    }
    for (const auto& entry : *characters) {
        if (entry.empty()) continue;
        auto id = json::string(entry, "id");
        auto name = json::string(entry, "name");
        auto points = PhoneSessionHost::hp(json::member(entry, "hp"));
        auto revision = json::integer(entry, "revision");
        // An entry that fails this check is skipped, but the entries after it are still read.
        if (!id || !phone_checks::hexId(*id, 16, PhoneSessionHost::characterIdLimit)) continue;
        // The name must pass both limits: at most characterNameBytes bytes and at most
        // characterNameLimit graphemes.
        if (!name || name->empty() || name->size() > PhoneSessionHost::characterNameBytes ||
            text::graphemeCount(*name) > PhoneSessionHost::characterNameLimit)
            continue;
        // A revision of 0 or below skips the entry, as does a missing hp or revision.
        if (!points || !revision || *revision < 1) continue;
        out.characters.push_back({std::move(*id), std::move(*name), *points, *revision});
    }
    return out;
}

bool same(const PhoneSessionHost::SentCharacter& a, const PhoneSessionHost::SentCharacter& b) {
    return a.id == b.id && a.name == b.name && a.hp == b.hp && a.revision == b.revision;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto expected = treeReadSync(bytes);
    auto read = PhoneSessionHost::readSync(bytes);
    // Vector equality, so order and duplicates must match as well.
    if (read.acknowledged != expected.acknowledged) std::abort();
    // The four-iterator form also fails when the two lengths differ.
    if (!std::equal(read.characters.begin(), read.characters.end(), expected.characters.begin(),
                    expected.characters.end(), same))
        std::abort();
    return 0;
}
