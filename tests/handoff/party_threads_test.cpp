// Party creates from several threads at once: the waiting limit holds exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "handoff/encounter_fixture.hpp"
#include "handoff/handoff_requests.hpp"
#include "handoff/party_handoff.hpp"

namespace tolvane {
namespace {

using namespace testing;

// Six threads send ten creates each with operation ids t * 10 + i + 1, so thread 0 uses 1 to 10
// and thread 5 uses 51 to 60; no create replays another, so only the waiting limit splits them 50
// to 10.
TEST(PartyThreads, SixtyCreatesGiveFiftyAcceptedAndTenRefused) {
    FraymarkPartyHandoff party;
    // Atomic because all six threads increment them; other counts a missing answer or any status
    // besides 202 and 409.
    std::atomic<int> accepted{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const Json body = {
                    {"operationId", uuidNumber(static_cast<std::uint64_t>(t * 10 + i + 1))},
                    {"characters", Json::array({{{"dravellCharacterId", "c"}, {"name", "C"}}})}};
                auto answer = party.handle(
                    httpRequest("POST", "/api/adventure/party", kOstrel, json::write(body)));
                if (answer && answer->status == 202) {
                    ++accepted;
                } else if (answer && answer->status == 409) {
                    ++refused;
                } else {
                    ++other;
                }
            }
        });
    }
    // Joined before any count is read, so every create has ended.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(accepted.load(), 50);
    EXPECT_EQ(refused.load(), 10);
    EXPECT_EQ(other.load(), 0);
    auto list = party.handle(httpRequest("GET", "/api/adventure/party"));
    ASSERT_TRUE(list);
    // The listing holds exactly the 50 accepted creates, so a refused create stored nothing.
    EXPECT_EQ(list->body["requests"].size(), 50u);
}

}  // namespace
}  // namespace tolvane
