#pragma once
// An encounter store on a temporary folder, with its clock, file writer and log lines in the
// test's hands.
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "handoff/encounter_fixture.hpp"
#include "handoff/encounter_handoff.hpp"
#include "handoff/handoff_requests.hpp"
#include "support/test_env.hpp"

namespace tolvane::testing {

inline std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct EncounterStore {
    TempFolder folder;
    std::int64_t nowMs = 1773511509000;  // 2026-03-14T18:05:09Z
    bool failWrites = false;
    int writes = 0;
    std::vector<std::string> lines;
    // Draws handed to the dice in order; when they run out, a counter goes on.
    std::vector<std::uint64_t> draws;
    std::size_t drawn = 0;
    int trackerIds = 0;
    bool systemRandom = false;  // the real dice and identifiers instead of the scripted ones
    std::unique_ptr<EncounterHandoff> handoff;

    EncounterStore() { start(); }

    // Builds the store again on the same folder, as a restart does.
    void start() {
        EncounterHandoff::Options options;
        options.folder = folder.path();
        options.now = [this] { return nowMs; };
        options.writeFile = [this](const std::filesystem::path& file, std::string_view bytes) {
            if (failWrites) return false;
            ++writes;
            return files::atomicWrite(file, bytes);
        };
        options.log = [this](std::string_view line) { lines.emplace_back(line); };
        if (systemRandom) {
            handoff = std::make_unique<EncounterHandoff>(std::move(options));
            return;
        }
        options.random64 = [this]() -> std::uint64_t {
            const std::size_t at = drawn++;
            // Beyond the script: faces 1, 2, 3... in turn (v = k * ceil(2^64 / 20) + 1).
            return at < draws.size() ? draws[at] : (at % 20) * 922337203685477581ull + 20;
        };
        options.newTrackerId = [this] {
            return uuidNumber(static_cast<std::uint64_t>(++trackerIds), 'f');
        };
        handoff = std::make_unique<EncounterHandoff>(std::move(options));
    }

    std::filesystem::path file() const { return folder / "ostrel-encounters.json"; }

    Answer send(const Request& request) {
        auto answer = handoff->handle(request);
        EXPECT_TRUE(answer) << request.method << " " << request.path;
        return answer ? *answer : Answer{0, nullptr};
    }
    Answer create(const Json& body, Headers headers = kOstrel) {
        return send(httpRequest("POST", "/api/adventure/encounters", std::move(headers),
                                json::write(body)));
    }
    Answer post(const std::string& operation, const std::string& action, std::string body = "{}",
                Headers headers = kPage) {
        return send(httpRequest("POST", "/api/adventure/encounters/" + operation + "/" + action,
                                std::move(headers), std::move(body)));
    }
    Answer get(const std::string& path) { return send(httpRequest("GET", path)); }
};

}  // namespace tolvane::testing
