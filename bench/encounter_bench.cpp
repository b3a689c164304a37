// The encounter handoff's heavy paths: the portrait split and the stat-block sanitizer over a
// large body beside a plain parse of the same bytes, the receipts-file write at two store
// sizes, and the memory of a full portrait inbox.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "data_folder.hpp"
#include "handoff/encounter_handoff.hpp"
#include "handoff/encounter_portraits.hpp"
#include "handoff/encounter_rules.hpp"
#include "handoff/stat_snapshot_sanitizer.hpp"

using namespace tolvane;

namespace {

std::string uuid(std::uint64_t n, char head = '0') {
    static const char* digits = "0123456789abcdef";
    std::string tail(12, '0');
    for (int i = 11; i >= 0 && n; --i, n >>= 4) tail[static_cast<std::size_t>(i)] = digits[n & 15];
    return std::string(8, head) + "-0000-4000-8000-" + tail;
}

// A stat block with every field, of about 7 kB once written.
Json fullSnapshot(int n) {
    Json features = Json::array();
    for (int i = 0; i < 20; ++i)
        features.push_back({{"section", i % 2 ? "action" : "trait"},
                            {"name", "Feature " + std::to_string(i)},
                            {"text",
                             "Melee Weapon Attack: +4 to hit, reach 5 ft., one target. "
                             "Hit: 5 (1d6 + 2) slashing damage \xE2\x80\x94 and the "
                             "target must succeed on a DC 11 check or fall prone. " +
                                 std::to_string(n)}});
    return {
        {"format", "tolvane-stat-snapshot-v1"},
        {"ruleset", "srd-5.1"},
        {"size", "Small"},
        {"creatureType", "humanoid (goblinoid)"},
        {"armorClass", "15 (leather armor, shield)"},
        {"speed", "30 ft."},
        {"abilities", {{"str", 8}, {"dex", 14}, {"con", 10}, {"int", 10}, {"wis", 8}, {"cha", 8}}},
        {"senses", "darkvision 60 ft., passive Perception 9"},
        {"defenses", {{"resistances", "fire"}, {"conditionImmunities", "charmed"}}},
        {"challengeRating", "1/4"},
        {"features", features}};
}

Json requestWith(std::size_t combatants, std::uint64_t operation = 1) {
    Json members = Json::array();
    for (std::size_t i = 0; i < combatants; ++i)
        members.push_back({{"instanceId", uuid(i + 1, '5')},
                           {"label", "Goblin " + std::to_string(i + 1)},
                           {"name", "Goblin"},
                           {"startingHP", 7},
                           {"initiativeModifier", 2},
                           {"statSnapshot", fullSnapshot(static_cast<int>(i))}});
    return {
        {"operationId", uuid(operation)},
        {"source",
         {{"campaignId", nullptr},
          {"adventureId", uuid(operation, 'a')},
          {"occurrenceId", uuid(2, 'b')},
          {"contentRef", {{"kind", "location"}, {"id", uuid(3, 'c')}}},
          {"siteName", "Old Mill"}}},
        {"group", {{"id", uuid(4, 'd')}, {"revision", 3}, {"name", "Ambush"}, {"kind", "monster"}}},
        {"combatants", members},
        {"initiativeMode", "grouped"}};
}

// About 10 MB of combatants with full stat blocks; with pictures, the split has a list to
// take off and the body to write again.
const std::string& tenMegabytes(bool pictures) {
    static const std::string plain = json::write(requestWith(2200));
    static const std::string withPictures = [] {
        Json body = requestWith(2200);
        body["portraits"] = Json::array({{{"portrait", "data:image/png;base64,iVBORw0KGgo="},
                                          {"instanceIds", {uuid(1, '5')}}}});
        return json::write(body);
    }();
    return pictures ? withPictures : plain;
}

// The split and the sanitizer over a large body against a plain parse of the same bytes, both
// timed in each round after one round of warming up; "ratio" is the chain's rate over the
// parse's (the goal is at least one half). Argument 1 gives the body a picture list, which
// the split then has to take off and write again.
void BM_SplitThenSanitizeAgainstParse(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto& body = tenMegabytes(state.range(0) != 0);
    auto chain = [&] {
        auto split = EncounterPortraits::split(body);
        return StatSnapshotSanitizer::sanitizeEncounterBody(split.body);
    };
    benchmark::DoNotOptimize(json::parse(body));
    benchmark::DoNotOptimize(chain());
    double parseSeconds = 0, chainSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(json::parse(body));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(chain());
        const auto t2 = Clock::now();
        parseSeconds += std::chrono::duration<double>(t1 - t0).count();
        chainSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double megabytes = static_cast<double>(body.size()) / 1e6;
    const double rounds = static_cast<double>(state.iterations());
    state.counters["body_MB"] = megabytes;
    state.counters["parse_MBps"] = megabytes * rounds / parseSeconds;
    state.counters["chain_MBps"] = megabytes * rounds / chainSeconds;
    state.counters["ratio"] = parseSeconds / chainSeconds;
}
BENCHMARK(BM_SplitThenSanitizeAgainstParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

std::filesystem::path freshFolder() {
    return bench::freshDataFolder("bench-encounters");
}

// save() of a store of N commands of one combatant with a full stat block each.
void BM_Save(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto folder = freshFolder();
    std::vector<EncounterCommand> commands;
    for (std::size_t i = 0; i < count; ++i) {
        EncounterCommand command{
            *EncounterRules::request(requestWith(1, i + 1)), "pending", {}, {}, {}};
        commands.push_back(std::move(command));
    }
    std::ofstream(folder / "ostrel-encounters.json") << *encodeReceipts(commands);
    EncounterHandoff::Options options;
    options.folder = folder;
    EncounterHandoff store(std::move(options));
    if (store.commands().size() != count) state.SkipWithError("store not loaded");
    for (auto _ : state) {
        if (!store.save()) state.SkipWithError("save failed");
    }
    state.counters["us_per_command"] =
        benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["file_MB"] =
        static_cast<double>(std::filesystem::file_size(folder / "ostrel-encounters.json")) / 1e6;
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_Save)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Resident memory that a full inbox adds: 50 operations of 12 pictures of 24000 characters.
void BM_FullInboxMemory(benchmark::State& state) {
    for (auto _ : state) {
        // Memory freed by earlier benchmarks goes back to the system first, so that the
        // figure is what the inbox adds.
        malloc_trim(0);
        const long before = residentKiB();
        const auto heldBefore = mallinfo2().uordblks + mallinfo2().hblkhd;
        auto inbox = std::make_unique<EncounterPortraitInbox>();
        for (int op = 0; op < 50; ++op) {
            std::vector<EncounterPortrait> list;
            for (int i = 0; i < 12; ++i) {
                // Exactly 24000 characters, as the data-URL check hands them over.
                std::string picture(EncounterPortraits::maxLength, 'A');
                picture.replace(0, 22, "data:image/png;base64,");
                picture[30] = static_cast<char>('A' + (op + i) % 26);
                list.push_back(
                    {std::move(picture), {uuid(static_cast<std::uint64_t>(i) + 1, '5')}});
            }
            inbox->keep(uuid(static_cast<std::uint64_t>(op) + 1), std::move(list));
        }
        const long after = residentKiB();
        const auto heldAfter = mallinfo2().uordblks + mallinfo2().hblkhd;
        state.counters["resident_MiB"] = static_cast<double>(after - before) / 1024.0;
        state.counters["allocated_MiB"] =
            static_cast<double>(heldAfter - heldBefore) / (1024.0 * 1024.0);
        benchmark::DoNotOptimize(inbox->count());
    }
}
BENCHMARK(BM_FullInboxMemory)->Iterations(1);

}  // namespace
