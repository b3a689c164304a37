/*
 * Reads and makes the text form of UUIDs. parse walks the 36 characters by position: it expects a
 * hyphen at four fixed offsets and otherwise reads pairs of hex digits into bytes. valid and
 * validLower are built on parse. randomLower lower-cases a UUID string from the crypto module.
 */
#include "core/uuid.hpp"

#include <cstdlib>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvane::uuid {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Bytes> parse(std::string_view text) {
    // 36 is 32 hex digits plus four hyphens.
    if (text.size() != 36) return std::nullopt;
    Bytes out{};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        // Each group has an even length, so pairs never straddle a hyphen and i+1 is always inside
        // the text; 16 pairs fill exactly 16 bytes.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int high = hexValue(text[i]);
        int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return out;
}

bool valid(std::string_view text) {
    return parse(text).has_value();
}

bool validLower(std::string_view text) {
    // valid already allows only hex digits and hyphens, so any upper-case letter left would be one
    // of A-F.
    return valid(text) && text.find_first_of("ABCDEF") == std::string_view::npos;
}

std::string randomLower() {
    auto made = crypto::uuid();
    if (!made) {
        log::line("[Tolvane] no secure random source is available.");
        // abort ends the process without unwinding or returning to the caller.
        std::abort();
    }
    return text::asciiLower(*made);
}

}  // namespace tolvane::uuid
