// The Settings program's hooks run on other threads than the routes; both take the host lock
// and, under it, the display host's.
#include <gtest/gtest.h>

#include <thread>

#include "phone/phone_host_fixture.hpp"

namespace tolvane {
namespace {

using testing::PhoneHostTest;

TEST_F(PhoneHostTest, SummaryAndResetFromAnotherThreadWhileRoutesRun) {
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
    EXPECT_EQ(PhoneState::decode(fileText()), host->state());
}

}  // namespace
}  // namespace tolvane
