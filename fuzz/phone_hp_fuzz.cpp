// The game master's hit-point changes: the first byte picks a path (the shared character's, or
// one built from the input up to the first line feed), the rest is the body. Answers are 200,
// 400 or 404; the character stays within its bounds, the operations within their window, and
// the phone, which never acknowledges, has at most one change queued for its one character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "phone_fuzz_host.hpp"

using namespace tolvane;

namespace {

constexpr const char* character = "3f2a9c1e-0000-4000-8000-00000000000a";

struct Shared : fuzzing::PhoneFuzzHost {
    Shared() {
        call("POST", "/mobile/sync",
             std::string(R"({"characters":[{"id":")") + character +
                 R"(","name":"Brienne","hp":{"current":10,"max":20,"temp":5},"revision":1}]})",
             false, {{"authorization", std::string("Bearer ") + token}});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Shared fixture;
    if (size < 1) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string path = std::string("/mobile/characters/") + character + "/hp";
    if (data[0] & 1) {
        auto end = rest.find('\n');
        path = "/mobile/characters/" + std::string(rest.substr(0, end)) + "/hp";
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    auto answer = fixture.call("POST", path, rest, true);
    if (!answer) std::abort();
    if (answer->status != 200 && answer->status != 400 && answer->status != 404) std::abort();
    auto state = fixture.host->state();
    if (state.processedOperations.size() > PhoneSessionHost::processedOperationsKept) std::abort();
    for (const auto& [phone, queued] : state.changes) {
        if (queued.size() > 1) std::abort();
    }
    if (auto it = state.characters.find(character); it != state.characters.end()) {
        const auto& hp = it->second.hp;
        if (hp.current < 0 || hp.current > hp.max || hp.temp < 0 || hp.temp > 100000) std::abort();
        if (it->second.revision > json::maxSafeInteger) std::abort();
    }
    fixture.checkState();
    return 0;
}
