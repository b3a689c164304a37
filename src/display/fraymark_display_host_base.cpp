/*
 * Implements the display host's static route tables and stateless helpers. The route tables are
 * function-local statics, built on first use and then shared read-only. The helpers cover the wall
 * clock in milliseconds, SHA-256 digests and their lowercase hex form, a byte-by-byte digest
 * comparison, host-name trimming, an atomic file write, and a saturating time difference.
 */
#include "display/fraymark_display_host_base.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/files.hpp"
#include "core/text.hpp"
#include "display/fraymark_display_random.hpp"

namespace tolvane {

const std::map<std::string, std::size_t>& FraymarkDisplayHostBase::deviceRoutes() {
    // Each key is the method and path joined by one space; a body limit of 0 means the route takes
    // no body.
    static const std::map<std::string, std::size_t> routes{
        {"GET /pair/v1/info", 0},        {"POST /pair/v1/claim", 4096},
        {"POST /pair/v1/session", 1024}, {"POST /pair/v1/release", 1024},
        {"POST /view/v1/state", 1024},
    };
    return routes;
}

const std::set<std::string>& FraymarkDisplayHostBase::unversioned() {
    static const std::set<std::string> keys{"GET /pair/v1/info"};
    return keys;
}

const std::set<std::string>& FraymarkDisplayHostBase::gmRoutes() {
    static const std::set<std::string> paths{
        "/api/devices",         "/api/devices/listening",
        "/api/devices/invite",  "/api/devices/invite/close",
        "/api/devices/approve", "/api/devices/revoke",
    };
    return paths;
}

std::int64_t FraymarkDisplayHostBase::nowMs() {
    using namespace std::chrono;
    // Fractional seconds since the epoch are scaled and rounded to the nearest millisecond rather
    // than truncated.
    double seconds = duration<double>(system_clock::now().time_since_epoch()).count();
    return static_cast<std::int64_t>(std::round(seconds * 1000.0));
}

crypto::Digest FraymarkDisplayHostBase::hash(std::string_view text) {
    return crypto::sha256(text);
}

std::string FraymarkDisplayHostBase::hex(const crypto::Digest& bytes) {
    return crypto::hex(bytes.data(), bytes.size());
}

bool FraymarkDisplayHostBase::lowerHex(std::string_view text, std::size_t count) {
    // The length check comes first, so a string with the right characters but the wrong length is
    // refused before any byte is inspected.
    if (text.size() != count) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<crypto::Digest> FraymarkDisplayHostBase::unhex(std::string_view text) {
    // Only exactly 64 lowercase hex characters are accepted, so uppercase digits or a shorter
    // digest give nothing.
    if (!lowerHex(text, 64)) return std::nullopt;
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    crypto::Digest out{};
    for (std::size_t i = 0; i < 32; ++i) {
        // Each pair of characters forms one byte, high nibble first: "a0" gives 0xa0.
        out[i] = static_cast<std::uint8_t>(value(text[2 * i]) << 4 | value(text[2 * i + 1]));
    }
    return out;
}

bool FraymarkDisplayHostBase::same(const std::vector<std::uint8_t>& a,
                                   const std::vector<std::uint8_t>& b) {
    if (a.size() != 32 || b.size() != 32) return false;
    std::uint8_t diff = 0;
    // XOR differences are OR-ed together over all 32 positions instead of returning at the first
    // mismatch.
    for (std::size_t i = 0; i < 32; ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

bool FraymarkDisplayHostBase::same(const crypto::Digest& a, const crypto::Digest& b) {
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < 32; ++i) diff = diff | static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

std::string FraymarkDisplayHostBase::trimmedHostName(std::string_view name) {
    std::string result;
    std::size_t pos = 0;
    while (pos < name.size()) {
        std::string scalar;
        text::appendUtf8(scalar, text::decodeAt(name, pos));
        // The check runs on whole scalars, so a multibyte character is never split: with 62 ASCII
        // bytes already kept, a following 2-byte scalar stops the loop at 62.
        if (result.size() + scalar.size() > 63) break;
        result += scalar;
    }
    return result;
}

bool FraymarkDisplayHostBase::writeAtomically(std::string_view data,
                                              const std::filesystem::path& file) {
    return files::atomicWrite(file, data);
}

std::int64_t FraymarkDisplayHostBase::elapsed(std::int64_t now, std::int64_t then) {
    std::int64_t out = 0;
    // The difference only overflows when the signs differ, so a negative `then` means the true
    // result is above the maximum and a non-negative one means it is below the minimum.
    if (__builtin_sub_overflow(now, then, &out)) {
        return then < 0 ? std::numeric_limits<std::int64_t>::max()
                        : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

}  // namespace tolvane
