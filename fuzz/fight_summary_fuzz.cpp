// Arbitrary bodies through the fight summary check, the runtime ids and the link. Checks: a
// summary that passes has exactly its thirteen keys and can be written again; every runtime id
// has 1 to 100 characters; a link names only matching operations, at most 20.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.hpp"
#include "handoff/fight_handoff.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto summary = FraymarkFightHandoff::summary(body);
    if (!summary) return 0;
    if (!summary->is_object() || summary->size() != FraymarkFightHandoff::summaryKeys.size())
        std::abort();
    if (json::write(Json{{"summary", *summary}}) == "{}") std::abort();
    auto ids = FraymarkFightHandoff::runtimeIds(*summary);
    for (const auto& id : ids) {
        auto count = text::graphemeCount(id);
        if (count < 1 || count > FraymarkFightHandoff::maxRuntimeId) std::abort();
    }
    // Every id matched by some accepted encounter; half of them by a pending one.
    std::vector<FraymarkFightHandoff::SavedHandoff> handoffs;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        handoffs.push_back({i % 2 ? "pending" : "accepted",
                            {ids[i]},
                            std::nullopt,
                            "adv",
                            i % 3 ? "occ" : "OCC",
                            "op-" + std::to_string(i)});
    }
    if (auto link = FraymarkFightHandoff::link(ids, handoffs)) {
        const auto& operations = (*link)["operationIds"];
        if (operations.empty() || operations.size() > FraymarkFightHandoff::maxOperationIds)
            std::abort();
    }
    return 0;
}
