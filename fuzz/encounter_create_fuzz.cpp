// Create bodies through the encounter store, on a store whose writes go nowhere. Checks: the
// answer is one of the create route's, and the store takes a body exactly when the chain the
// peer is promised takes it (portrait split, stat-block sanitizer, request rules, each reading
// the bytes the step before wrote), with the same request and the same pictures.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "handoff/encounter_handoff.hpp"
#include "handoff/encounter_rules.hpp"
#include "handoff/stat_snapshot_sanitizer.hpp"

using namespace tolvane;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Kept for the whole run (never destroyed), so that the exit handler can remove it.
const std::filesystem::path& folder() {
    static const std::filesystem::path* made = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "fuzz-encounter-XXXXXX").string();
        check(mkdtemp(pattern.data()) != nullptr);
        auto* path = new std::filesystem::path(pattern);
        std::atexit([] { std::filesystem::remove_all(folder()); });
        return path;
    }();
    return *made;
}

std::unique_ptr<EncounterHandoff> freshStore() {
    EncounterHandoff::Options options;
    options.folder = folder();
    options.writeFile = [](const std::filesystem::path&, std::string_view) { return true; };
    options.log = [](std::string_view) {};
    return std::make_unique<EncounterHandoff>(std::move(options));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::unique_ptr<EncounterHandoff> store = freshStore();
    static int runs = 0;
    if (++runs % 500 == 0) store = freshStore();

    Request request;
    request.method = "POST";
    request.path = "/api/adventure/encounters";
    request.headers = {{"x-ostrel-client", "ostrel"}, {"content-type", "application/json"}};
    request.body.assign(reinterpret_cast<const char*>(data), size);
    const std::size_t before = store->commands().size();
    auto answer = store->handle(request);
    check(answer.has_value());
    const int status = answer->status;
    check(status == 200 || status == 202 || status == 400 || status == 409);
    check(store->commands().size() == before + (status == 202 ? 1 : 0));

    // The chain as each step would read the bytes of the one before.
    std::optional<EncounterRequest> expected;
    std::vector<EncounterPortrait> pictures;
    if (request.body.size() <= EncounterPortraits::maxBodyBytes) {
        auto split = EncounterPortraits::split(request.body);
        if (split.body.size() <= EncounterHandoff::maxBodyBytes) {
            expected = EncounterRules::parseRequest(
                StatSnapshotSanitizer::sanitizeEncounterBody(split.body));
            pictures = std::move(split.portraits);
        }
    }
    check(expected.has_value() == (status != 400));
    if (status == 202) {
        check(store->commands().back().request == *expected);
        const auto* kept = store->portraitInbox().get(expected->operationId);
        check(kept ? *kept == pictures : pictures.empty());
    }
    return 0;
}
