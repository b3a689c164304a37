#pragma once
// The store and routes of encounters handed over by the campaign-history program: requests
// become commands kept in "ostrel-encounters.json", accepted and acknowledged by the game
// master's page, with one result receipt each. Runs on the server's queue only: no lock.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "handoff/encounter_command.hpp"
#include "handoff/encounter_portraits.hpp"
#include "net/handler.hpp"

namespace tolvane {

class EncounterHandoff : public SyncRoutes {
  public:
    using FileWriter = std::function<bool(const std::filesystem::path&, std::string_view)>;

    struct Options {
        std::filesystem::path folder;  // the program's support folder
        WallClock now = &wallMillis;
        FileWriter writeFile;  // none writes through files::atomicWrite
        log::Sink log;         // none logs through log::line
        // 64 random bits for the initiative dice; none draws from the system's secure source.
        std::function<std::uint64_t()> random64;
        // A new tracker identifier; none makes a random lower-case version-4 UUID.
        std::function<std::string()> newTrackerId;
    };

    static constexpr std::string_view fileName = "ostrel-encounters.json";
    static constexpr std::size_t listLimit = 200;
    static constexpr std::size_t adventureLimit = 200;
    static constexpr std::size_t pendingLimit = 200;
    static constexpr std::size_t maxBodyBytes = 100000;
    static constexpr std::size_t maxResultBytes = 20000;
    // A receipts file larger than this is treated as unreadable and left in place.
    static constexpr std::size_t maxFileBytes = std::size_t{1} << 30;

    // Reads the receipts file; one that exists and cannot be read or decoded only marks the
    // store unavailable, and the file is left as it is.
    explicit EncounterHandoff(Options options);

    std::optional<Answer> handle(const Request& request) override;
    // A refusal of the head takes no body; a request the head allows, at most its limit.
    std::optional<BodyLimit> bodyLimit(const Request& head) const override;
    // The create route and everything under an operation.
    static bool claims(std::string_view path);

    // Writes every command to the file; false when encoding or writing failed.
    bool save();

    const std::vector<EncounterCommand>& commands() const { return commands_; }
    bool persistenceUnavailable() const { return persistenceUnavailable_; }
    const EncounterPortraitInbox& portraitInbox() const { return portraitInbox_; }
    const std::filesystem::path& file() const { return file_; }

    // An unbiased die from 1 to 20: v * 20 as 128 bits, drawn again while its low 64 bits are
    // below 2^64 mod 20, and the high 64 bits plus one.
    static std::int64_t drawD20(const std::function<std::uint64_t()>& random64);

    // The reviewed local reset: empties the commands and the inbox, clears the unavailable
    // flag and writes an empty list. False when the write failed; memory stays empty then.
    bool resetReceipts();

  private:
    std::optional<Answer> create(const Request& request);
    Answer list() const;
    Answer resultsOf(std::string_view occurrenceId) const;
    Answer operation(const Request& request);
    Answer results(const Request& request, std::size_t target, const std::string& operationId);
    Answer accept(const Request& request, std::size_t target, const std::string& operationId);
    Answer applied(const Request& request, std::size_t target, const std::string& operationId);
    std::vector<EncounterInitiativeRoll> roll(const EncounterRequest& request) const;
    void logLine(const std::string& text) const;

    std::filesystem::path file_;
    WallClock now_;
    FileWriter writeFile_;
    log::Sink log_;
    std::function<std::uint64_t()> random64_;
    std::function<std::string()> newTrackerId_;
    std::vector<EncounterCommand> commands_;
    bool persistenceUnavailable_ = false;
    EncounterPortraitInbox portraitInbox_;
};

}  // namespace tolvane
