// Writing and reading the phone session file for a full table: 12 phones, 60 characters with
// queued changes, 250 portrait jobs and 5000 processed operations. The writer of the program's
// JSON module on the same document, held as a value, is the yardstick for the encoder.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "data_folder.hpp"
#include "phone/phone_session_host.hpp"
#include "phone/phone_state.hpp"

using namespace tolvane;

namespace {

// Every value is fixed, so each call gives the same state and encodes to the same text.
PhoneState fullTable() {
    PhoneState s;
    s.pairingCode = "042917";
    // Engages the optional maps as empty, so the loops below can fill them through *.
    s.generationJobs.emplace();
    s.generationEpochs.emplace();
    s.checkIns.emplace();
    s.pairedAt.emplace();
    std::vector<std::string> phones;
    for (int p = 0; p < 12; ++p) {
        // Each phone's key is the SHA-256 hex of "phone p". Check-in and pairing times step one
        // second per phone.
        std::string d = crypto::sha256Hex("phone " + std::to_string(p));
        phones.push_back(d);
        s.tokens[d] = "Player " + std::to_string(p);
        (*s.checkIns)[d] = 1765900000.125 + p;
        (*s.pairedAt)[d] = 1765800000.5 + p;
    }
    for (int c = 0; c < 60; ++c) {
        char id[40];
        // %012d zero-pads the index to twelve digits: c = 7 gives
        // "3f2a9c1e-0000-4000-8000-000000000007", 36 characters, which fit in id[40].
        std::snprintf(id, sizeof id, "3f2a9c1e-0000-4000-8000-%012d", c);
        // Owners go round by c % 12, so each of the 12 phones owns 5 characters and queues 5
        // changes.
        const std::string& owner = phones[c % 12];
        s.characters[id] = {id, "Character " + std::to_string(c), {17, 24, 3}, 5, owner};
        s.changes[owner].push_back({"op-" + std::to_string(c), id, {17, 24, 3}, 5});
        (*s.generationEpochs)[owner + ":" + id] = 2;
    }
    for (int j = 0; j < 250; ++j) {
        char id[40];
        // 28 fixed characters and an 8-digit index make 36 in all. The 250 jobs go round the
        // phones, all for one character, a quarter second apart.
        std::snprintf(id, sizeof id, "job-7b1e0000-0000-4000-8000-%08d", j);
        (*s.generationJobs)[id] = {phones[j % 12], "3f2a9c1e-0000-4000-8000-000000000001",
                                   1765900000.0 + j * 0.25};
    }
    for (int o = 0; o < 5000; ++o) {
        char id[40];
        std::snprintf(id, sizeof id, "6c4d0000-0000-4000-8000-%012d", o);
        s.processedOperations.push_back(id);
    }
    return s;
}

void BM_PhoneStateEncode(benchmark::State& state) {
    const PhoneState s = fullTable();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = s.encode();
        // The last round's text size is reported as the bytes counter.
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PhoneStateEncode);

void BM_PhoneStateJsonWrite(benchmark::State& state) {
    // Parsed once from the encoder's own output, so each round times only json::write on the same
    // document.
    const Json document = json::parse(fullTable().encode()).value();
    for (auto _ : state) {
        std::string text = json::write(document);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_PhoneStateJsonWrite);

void BM_PhoneStateDecode(benchmark::State& state) {
    const std::string text = fullTable().encode();
    for (auto _ : state) {
        auto decoded = PhoneState::decode(text);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_PhoneStateDecode);

// The host's share of one phone's sync: 12 paired phones with 5 characters each and 200
// processed operations, in the data folder.
void BM_PhoneSync(benchmark::State& state) {
    const std::filesystem::path folder = bench::freshDataFolder("bench-phone");
    int serial = 0;
    PhoneSessionHost::Options o;
    o.folder = folder;
    // Captured by reference, so one counter serves the whole host, giving ids that end in
    // 100000000001, 100000000002, …
    o.random.deviceId = [&serial] {
        return "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++serial);
    };
    // A fixed code, so every pairing request below can send it.
    o.random.code = [] { return std::string("123456"); };
    // The writes on this thread, so that the host's share includes them.
    o.writer = [](std::function<void()> work) { work(); };
    auto host = PhoneSessionHost::create(std::move(o));
    // Returns the answer only if the host calls back before handle returns; otherwise the optional
    // is empty.
    auto request = [&](std::string method, std::string path, std::string body, bool local,
                       Headers headers = {}) {
        Request r{
            std::move(method), std::move(path), std::move(headers), {}, std::move(body), local};
        std::optional<Answer> answer;
        host->handle(r, [&answer](Answer given) { answer = std::move(given); });
        return answer;
    };
    std::vector<std::pair<std::string, std::string>> phones;  // token, sync body
    for (int p = 0; p < 12; ++p) {
        // Pairs as a remote phone. Its token and its sync body of five characters are kept for the
        // timed loop.
        auto paired = request("POST", "/mobile/pair", R"({"code":"123456"})", false);
        Json characters = Json::array();
        for (int c = 0; c < 5; ++c) {
            char id[40];
            // %06d%06d puts the phone first and then the character: p = 3, c = 4 gives an id
            // ending in 000003000004.
            std::snprintf(id, sizeof id, "3f2a9c1e-0000-4000-8000-%06d%06d", p, c);
            characters.push_back({{"id", id},
                                  {"name", "Character " + std::to_string(c)},
                                  {"hp", {{"current", 20}, {"max", 30}, {"temp", 0}}},
                                  {"revision", 1000000}});
        }
        phones.emplace_back(paired->body["token"], Json{{"characters", characters}}.dump());
        // A first sync with the phone's token sends its characters.
        request("POST", "/mobile/sync", phones.back().second, false,
                {{"authorization", "Bearer " + phones.back().first}});
    }
    // Local heals, each with its own operation id. Because 12 and 5 share no factor, the pair i %
    // 12 and i % 5 visits all 60 characters every 60 rounds, so 200 heals reach each one 3 or 4
    // times.
    for (int i = 0; i < 200; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "3f2a9c1e-0000-4000-8000-%06d%06d", i % 12, i % 5);
        request("POST", std::string("/mobile/characters/") + id + "/hp",
                Json{{"action", "heal"}, {"amount", 1}, {"operationId", "op-" + std::to_string(i)}}
                    .dump(),
                true);
    }
    std::size_t n = 0;
    for (auto _ : state) {
        // Rounds go through the twelve phones in turn, each resending its stored body with its
        // token.
        const auto& [token, body] = phones[n++ % phones.size()];
        auto answer =
            request("POST", "/mobile/sync", body, false, {{"authorization", "Bearer " + token}});
        benchmark::DoNotOptimize(answer);
    }
    // The host is released before its folder is removed.
    host.reset();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_PhoneSync);

}  // namespace
