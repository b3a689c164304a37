// Arbitrary sync bodies from the paired phone, with the clock moved by the first byte: every
// answer is 200, or 409 for more characters than a phone may share; every character in it
// belongs to the phone that asked, and every character the phone shares meets the bounds of a
// shared character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/text.hpp"
#include "phone_fuzz_host.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzing::PhoneFuzzHost fixture;
    if (size < 1) return 0;
    fixture.now += static_cast<std::int64_t>(data[0]) * 1000;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string token = fuzzing::PhoneFuzzHost::token;
    auto answer =
        fixture.call("POST", "/mobile/sync", body, false, {{"authorization", "Bearer " + token}});
    if (!answer || (answer->status != 200 && answer->status != 409)) std::abort();
    if (answer->status == 409) {
        fixture.checkState();
        return 0;
    }
    const Json& characters = answer->body["characters"];
    if (!characters.is_array()) std::abort();
    for (const auto& character : characters) {
        if (character["owner"] != token) std::abort();
    }
    const std::string digest = fixture.host->state().tokens.begin()->first;
    const auto shared = fixture.host->state().characters;
    if (shared.size() > PhoneSessionHost::charactersPerPhone) std::abort();
    for (const auto& [id, character] : shared) {
        const auto& hp = character.hp;
        if (id != character.id || id.size() < 16 || character.owner != digest) std::abort();
        std::size_t length = text::graphemeCount(character.name);
        if (length < 1 || length > PhoneSessionHost::characterNameLimit ||
            character.name.size() > PhoneSessionHost::characterNameBytes)
            std::abort();
        if (hp.current < 0 || hp.current > PhoneSessionHost::hpLimit || hp.max < 1 ||
            hp.max > PhoneSessionHost::hpLimit || hp.temp < 0 ||
            hp.temp > PhoneSessionHost::hpLimit)
            std::abort();
        if (character.revision < 1 || character.revision > json::maxSafeInteger) std::abort();
    }
    fixture.checkState();
    return 0;
}
