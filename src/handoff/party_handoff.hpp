#pragma once
// Parties of characters handed over by the campaign-history program: the page lists the
// waiting ones with their portraits and reports one outcome per character, which the
// campaign-history program reads back. Memory only; reached from the server's queue and
// guarded by one lock all the same.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "net/handler.hpp"

namespace tolvane {

class FraymarkPartyHandoff : public SyncRoutes {
  public:
    static constexpr std::size_t maxCharacters = 12;
    static constexpr std::size_t maxPortraitLength = 24000;
    static constexpr std::size_t maxBodyBytes = 350000;
    static constexpr std::size_t maxRequests = 50;  // waiting at once
    static constexpr std::size_t maxStored = 200;   // of any status
    static constexpr std::size_t maxResultBytes = 20000;
    static constexpr std::size_t maxNameLength = 80;
    static constexpr std::size_t maxIdLength = 80;
    static constexpr std::array<std::string_view, 4> outcomes{"added", "already", "not-shared",
                                                              "dravell-offline"};

    struct Character {
        std::string dravellCharacterId;
        std::string name;
        std::optional<std::string> portrait;
        bool operator==(const Character&) const = default;
    };

    struct Result {
        std::string dravellCharacterId;
        std::string outcome;
    };

    struct Request {
        std::string operationId;  // as sent
        std::vector<Character> characters;
        std::string status;  // "pending" or "done"
        std::optional<std::vector<Result>> results;
        std::int64_t createdAt = 0;  // milliseconds since 1970; nothing reads it
    };

    static bool handles(std::string_view path);
    std::optional<Answer> handle(const tolvane::Request& request) override;
    // A refusal of the head takes no body; a request the head allows, at most its limit.
    std::optional<BodyLimit> bodyLimit(const tolvane::Request& head) const override;

    // Forgets every request. Nothing calls it: party requests outlive the reviewed reset.
    void resetLocalData();

    // The text unchanged when it is a png, jpeg or webp base64 data URL of at most
    // `maxPortraitLength` characters; nothing otherwise.
    static std::optional<std::string> cleanPortrait(const Json* value);
    // The same test on bytes: the whole text, nothing before or after, NUL included.
    static bool isPortraitDataURL(std::string_view text);

    // Runs of C0 controls, DEL and white space become one space, the ends lose their spaces,
    // and 1 to 80 characters must remain.
    static std::optional<std::string> cleanName(const Json* value);
    // 1 to 80 of A-Z, a-z, 0-9 and "-", nothing else.
    static bool isDravellId(std::string_view text);

  private:
    Answer list(const tolvane::Request& request) const;
    Answer create(const tolvane::Request& request);
    Answer results(const tolvane::Request& request, Request& stored);
    static Json view(const Request& request, bool includePortraits);

    mutable std::mutex lock_;
    std::vector<Request> requests_;  // oldest first
};

}  // namespace tolvane
