#pragma once
// The persisted phone session: paired phones (by the digest of their bearer token), shared
// characters, the game master's queued hit-point changes, portrait jobs and their epochs, and
// check-in times. Read strictly and written compactly by hand, without the coercions of a
// generic JSON mapping.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

struct PhoneHP {
    std::int64_t current = 0;
    std::int64_t max = 0;
    std::int64_t temp = 0;
    bool operator==(const PhoneHP&) const = default;
};

struct PhoneCharacter {
    std::string id;
    std::string name;
    PhoneHP hp;
    std::int64_t revision = 0;
    std::string owner;  // token digest
    bool operator==(const PhoneCharacter&) const = default;
};

struct PhoneChange {
    std::string operationId;
    std::string characterId;
    PhoneHP hp;
    std::int64_t revision = 0;
    bool operator==(const PhoneChange&) const = default;
};

struct PhoneGenerationJob {
    std::string owner;  // token digest
    std::string characterId;
    double createdAt = 0;  // seconds since 1970
    bool operator==(const PhoneGenerationJob&) const = default;
};

struct PhoneState {
    std::string pairingCode;
    std::map<std::string, std::string> tokens;  // digest -> player's name
    std::map<std::string, PhoneCharacter> characters;
    std::map<std::string, std::vector<PhoneChange>> changes;  // digest -> oldest first
    std::vector<std::string> processedOperations;             // oldest first
    std::optional<std::map<std::string, PhoneGenerationJob>> generationJobs;
    std::optional<std::map<std::string, std::int64_t>> generationEpochs;  // "digest:characterId"
    std::optional<std::map<std::string, double>> checkIns;                // digest -> seconds
    std::optional<std::map<std::string, double>> pairedAt;                // digest -> seconds
    bool operator==(const PhoneState&) const = default;

    // A missing or null optional map is absent; unknown keys are ignored; a missing required
    // key, a wrong type or a non-integral Int makes the whole document unreadable.
    static std::optional<PhoneState> decode(std::string_view bytes);
    // Compact JSON; absent optional maps are left out.
    std::string encode() const;

    // Replaces every token that is not yet a digest by its digest. Where a plain token and
    // its digest both name an entry, the entry already in digest form is kept (queued
    // changes are joined). Returns how many values were replaced and how many collided.
    struct Conversion {
        int replaced = 0;
        int collisions = 0;
    };
    Conversion convertPlainTokens();
};

}  // namespace tolvane
