#pragma once
// Pictures that come with an encounter request: taken off the body, checked, and held in
// memory by operation until the game master's page has taken the encounter over.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tolvane {

// One picture and the combatants of the same request that it shows.
struct EncounterPortrait {
    std::string portrait;
    std::vector<std::string> instanceIds;
    bool operator==(const EncounterPortrait&) const = default;
};

Json toJson(const EncounterPortrait& entry);
Json toJson(const std::vector<EncounterPortrait>& entries);

struct EncounterPortraits {
    static constexpr std::size_t maxPictures = 12;
    static constexpr std::size_t maxLength = 24000;
    static constexpr std::size_t maxBodyBytes = 400000;

    struct Split {
        std::string body;
        std::vector<EncounterPortrait> portraits;
    };

    // The body without its top-level "portraits" (rewritten only when it had them) and the
    // well-formed entries that name combatants of the same body, at most 12.
    static Split split(std::string_view body);

    // The same on a parsed body: removes "portraits" from the object and returns the entries;
    // `removed` tells whether the key was there.
    static std::vector<EncounterPortrait> take(Json& body, bool& removed);
};

// Entries by operation identifier, oldest first; at most 50 operations.
class EncounterPortraitInbox {
  public:
    static constexpr std::size_t maxOperations = 50;

    // An empty list keeps what was there; otherwise the operation becomes the newest.
    void keep(const std::string& operationId, std::vector<EncounterPortrait> list);
    // Nothing when the operation holds no entries.
    const std::vector<EncounterPortrait>* get(const std::string& operationId) const;
    void drop(const std::string& operationId);
    void clear();
    std::size_t count() const { return order_.size(); }

  private:
    std::vector<std::string> order_;
    std::map<std::string, std::vector<EncounterPortrait>> pictures_;
};

}  // namespace tolvane
