#pragma once
// The OpenAI API key that the Settings program keeps in the user's keychain, read through
// the Secret Service (libsecret). The item is the one whose attributes "service" and
// "account" match, whatever schema name it was stored under; nothing here creates, changes
// or deletes it.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tolvane {

struct KeychainFailure {
    std::int32_t status = 0;
    bool operator==(const KeychainFailure&) const = default;
};

class APIKeychain {
  public:
    static constexpr std::string_view defaultService = "com.tolvane.settings.openai";
    static constexpr std::string_view accountName = "OpenAI API key";

    // The keychain's status codes, as the Settings program knows them.
    static constexpr std::int32_t itemNotFound = -25300;
    static constexpr std::int32_t decodeFailure = -26275;          // found, but not usable text
    static constexpr std::int32_t notAvailable = -25291;           // no Secret Service reachable
    static constexpr std::int32_t interactionNotAllowed = -25308;  // stayed locked

    explicit APIKeychain(std::string service = std::string(defaultService))
        : service_(std::move(service)) {}

    const std::string& service() const { return service_; }
    std::string_view account() const { return accountName; }

    // The stored text, unchanged; "" when there is no item. Asks the Secret Service to
    // unlock the item when it is locked.
    std::variant<std::string, KeychainFailure> read() const;

    // The text of a found item's secret: its bytes when they are valid UTF-8.
    static std::variant<std::string, KeychainFailure> secretText(std::string_view bytes);

  private:
    std::string service_;
};

}  // namespace tolvane
