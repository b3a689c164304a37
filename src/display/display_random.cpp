/*
 * Produces the random material for pairing. bytes fills a buffer from the crypto layer and aborts
 * the process when that fails. codeFrom turns four-byte draws into an unbiased six-digit code by
 * rejection. system() is one process-wide instance whose three generators build tokens, UUIDs and
 * codes from those bytes.
 */
#include "display/display_random.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/crypto.hpp"
#include "core/log.hpp"

namespace tolvane {

std::string FraymarkDisplayRandom::bytes(std::size_t count) {
    std::string out(count, '\0');
    // A count of zero never calls the generator and returns an empty string.
    if (count > 0 && !crypto::randomBytes(out.data(), count)) {
        log::line("[Fraymark display] no secure random source is available.");
        std::abort();
    }
    return out;
}

std::string FraymarkDisplayRandom::codeFrom(const std::function<std::string(std::size_t)>& draw) {
    constexpr std::uint32_t acceptBelow = 4294000000u;
    while (true) {
        std::string b = draw(4);
        if (b.size() != 4) continue;
        std::uint32_t v = 0;
        for (unsigned char c : b) v = (v << 8) | c;
        // 4294000000 is 4294 × 1000000, so each accepted value from 0 to 4293999999 falls on every
        // remainder mod 1000000 exactly 4294 times; a draw of 4293999999 gives 999999.
        if (v >= acceptBelow) continue;
        char text[8];
        // The zero padding makes a value of 42 print as 000042; eight chars hold the six digits
        // and the terminator.
        std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(v % 1000000u));
        return text;
    }
}

const FraymarkDisplayRandom& FraymarkDisplayRandom::system() {
    // Never destroyed: the display thread pairs devices until the process is gone.
    static const auto& instance = *new FraymarkDisplayRandom{
        [] {
            std::string b = bytes(32);
            return crypto::hex(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
        },
        [] {
            std::string b = bytes(16);
            // These set the version nibble to 4 and the variant bits to binary 10, which is the
            // layout of a random (version 4) UUID.
            b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
            b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
            std::string h = crypto::hex(reinterpret_cast<const std::uint8_t*>(b.data()), 16);
            return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
                   h.substr(16, 4) + "-" + h.substr(20);
        },
        [] { return codeFrom(&FraymarkDisplayRandom::bytes); },
    };
    return instance;
}

}  // namespace tolvane
