// The Settings program's hooks run on other threads than the routes; both take the host lock
// and, under it, the display host's.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "phone/phone_host_fixture.hpp"

namespace tolvane {
namespace {

using testing::PhoneHostTest;

// The session file's writes run on the host's own thread, after the routes that made them;
// a pairing is answered once its write, and every one before it, is done. Then the file holds
// what the host holds.
void expectFileAsHeld(PhoneHostTest& test) {
    test.now += PhoneSessionHost::lockoutMs;
    test.pair("Last");
    EXPECT_EQ(PhoneState::decode(test.fileText()), test.host->state());
}

TEST_F(PhoneHostTest, SummaryAndResetFromAnotherThreadWhileRoutesRun) {
    ownWriter = true;
    build();
    std::atomic<bool> done{false};
    std::thread settings([&] {
        int resets = 0;
        while (!done.load()) {
            auto summary = host->localResetSummary();
            EXPECT_EQ(summary.size(), 3u);
            if (host->resetLocalData()) ++resets;
        }
        EXPECT_GT(resets, 0);
    });
    for (int i = 0; i < 100; ++i) {
        std::string token;
        auto card = call("GET", "/mobile/host").body;
        auto paired =
            call("POST", "/mobile/pair", Json{{"code", card["pairingCode"]}}.dump(), false);
        if (paired.status == 200) token = paired.body["token"];
        call("GET", "/mobile/characters");
        if (!token.empty()) phone("/mobile/unpair", token);
        // Codes drawn by a reset in between count as wrong; keep the lock-out away.
        if (i % 4 == 3) now += PhoneSessionHost::lockoutMs;
    }
    done = true;
    settings.join();
    expectFileAsHeld(*this);
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

using testing::PhoneHostTest;

// Phones sync and roll, the window changes hit points, posts conditions and drains rolls, the
// timer writes check-ins, and the Settings program resets, all at once; each writes the file
// after releasing the host lock, and the last state is the one on disk.
TEST_F(PhoneHostTest, SyncsChangesDrainsAndResetsFromSeveralThreads) {
    ownWriter = true;
    build();
    const std::string id = "3f2a9c1e-0000-4000-8000-00000000000a";
    std::mutex tokensMutex;
    std::vector<std::string> tokens;
    auto pairOne = [&] {
        auto card = call("GET", "/mobile/host").body;
        auto reply =
            call("POST", "/mobile/pair", Json{{"code", card["pairingCode"]}}.dump(), false);
        if (reply.status != 200) return;
        std::lock_guard lock(tokensMutex);
        tokens.push_back(reply.body["token"]);
    };
    auto someToken = [&](int i) {
        std::lock_guard lock(tokensMutex);
        return tokens.empty() ? std::string("none") : tokens[i % tokens.size()];
    };
    const Json character = {{"id", id},
                            {"name", "Brienne"},
                            {"hp", {{"current", 10}, {"max", 20}, {"temp", 0}}},
                            {"revision", 1}};
    const Json roll = {{"roll",
                        {{"id", "7b1e0000-0000-4000-8000-000000000001"},
                         {"characterId", id},
                         {"title", "Attack"},
                         {"total", 3}}}};

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < 2; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; !done.load(); ++i) {
                if (i % 10 == 0) pairOne();
                const std::string token = someToken(i + p);
                phone("/mobile/sync", token,
                      Json{{"characters", {character}}, {"acknowledged", {"op"}}}.dump());
                phone("/mobile/roll", token, roll.dump());
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; !done.load(); ++i) {
            call(
                "POST", "/mobile/characters/" + id + "/hp",
                Json{
                    {"action", "damage"}, {"amount", 1}, {"operationId", "op-" + std::to_string(i)}}
                    .dump());
            call("POST", "/mobile/conditions",
                 Json{{"characters", {{{"id", id}, {"concentration", Json::object()}}}}}.dump(),
                 true, {{"origin", "http://127.0.0.1:8766"}});
            call("GET", "/mobile/rolls");
        }
    });
    threads.emplace_back([&] {
        while (!done.load()) {
            scheduler.runAll();
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 20; ++i) {
        host->localResetSummary();
        host->resetLocalData();
        now += PhoneSessionHost::lockoutMs;
    }
    done = true;
    for (auto& t : threads) t.join();
    // Check-ins that no change carried wait for the timer.
    scheduler.runAll();
    expectFileAsHeld(*this);
}

}  // namespace
}  // namespace tolvane
