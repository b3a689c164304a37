#pragma once
// Sends the summary of a finished fight from the game master's page to the campaign-history
// program (Tolvane Ostrel), linked to the encounter that program handed over when the fight's
// combatants came from one, and maps Ostrel's answer back to the page. Keeps nothing: every
// call is one check, one outgoing request and one answer.
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "net/handler.hpp"

namespace tolvane {

class EncounterHandoff;

class FraymarkFightHandoff final : public AsyncRoutes {
  public:
    // One stored encounter request, as the link needs it.
    struct SavedHandoff {
        std::string status;                   // "pending", "accepted" or "applied"
        std::vector<std::string> runtimeIds;  // tracker ids given at acceptance
        std::optional<std::string> campaignId;
        std::string adventureId;
        std::string occurrenceId;
        std::string operationId;
    };
    // Finds the encounter link of a fight's runtime ids; called on the server's queue.
    using LinkFor = std::function<std::optional<Json>(const std::vector<std::string>&)>;

    static constexpr std::string_view route = "/api/ostrel/fights";
    static constexpr std::string_view format = "tolvane-fraymark-combat-summary";
    static constexpr std::size_t maxBody = 150000;  // bytes of the page's request body
    static constexpr std::array<std::string_view, 13> summaryKeys{
        "format",     "version", "encounterId", "startedAt", "endedAt",       "complete", "rounds",
        "combatants", "totals",  "events",      "truncated", "omittedEvents", "gmNotes"};

    static constexpr std::string_view defaultOrigin = "http://127.0.0.1:3213";
    static constexpr std::string_view ostrelPath = "/api/fraymark/fights";
    static constexpr std::size_t maxOutgoing = 160000;  // bytes, as the JSON writer writes them
    static constexpr std::chrono::milliseconds timeout{6000};
    static constexpr std::size_t maxReply = 64000;
    static constexpr std::size_t maxErrorText = 300;  // characters
    static constexpr std::size_t maxCombatants = 100;
    static constexpr std::size_t maxRuntimeId = 100;  // characters
    static constexpr std::size_t maxOperationIds = 20;

    // Without a transport, the program's loopback client carries the fights; without a link
    // function, no fight is linked.
    explicit FraymarkFightHandoff(std::string ostrelOrigin = std::string(defaultOrigin),
                                  HttpTransport transport = {}, LinkFor linkFor = {});

    bool handles(std::string_view path) const override;
    std::optional<BodyLimit> bodyLimit(const Request& head) const override;
    // Refusals are answered at once; a forwarded fight is answered from the transport's thread.
    void handle(const Request& request, Completion done) override;

    // The summary object of the page's body, or nothing when the body breaks a rule.
    static std::optional<Json> summary(std::string_view body);
    // The combatants' ids of 1 to 100 characters, in order, duplicates kept.
    static std::vector<std::string> runtimeIds(const Json& summary);
    // The link object for the fight, or nothing when it belongs to no one handed-over
    // encounter.
    static std::optional<Json> link(const std::vector<std::string>& runtimeIds,
                                    const std::vector<SavedHandoff>& handoffs);
    // The program's link function: the commands of the encounter store, read on the server's
    // queue where the store lives; nothing once the store is gone.
    static LinkFor encounterLink(std::weak_ptr<const EncounterHandoff> encounters);
    // What the page is told for Ostrel's reply (or its absence).
    static Answer replyAnswer(const HttpReply& reply);

  private:
    std::string ostrelOrigin_;
    HttpTransport transport_;
    LinkFor linkFor_;
};

}  // namespace tolvane
