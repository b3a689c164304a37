/*
 * Computes SHA-256 digests through one fetched OpenSSL method, writes and parses them as
 * lower-case hexadecimal, compares bytes with CRYPTO_memcmp and draws random bytes from getrandom
 * with RAND_bytes behind it. uuid is built from randomBytes and hex. A digest that cannot be
 * computed aborts the process instead of returning.
 */
#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "core/log.hpp"

namespace tolvane::crypto {

namespace {

// Tokens are checked by their digests: a digest that was not computed would match any token,
// so the program stops instead of going on without one.
[[noreturn]] void digestUnavailable() {
    log::line("[Tolvane] SHA-256 is not available.");
    std::abort();
}

// Fetched once: every bearer token of every request is digested, and a fetch per digest costs
// more than the digest of a token. Never freed, like everything a worker thread may still use
// at exit.
const EVP_MD* sha256Method() {
    static const EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!method) digestUnavailable();
    return method;
}

}  // namespace

Digest sha256(std::string_view bytes) {
    Digest out{};
    unsigned int length = 0;
    // EVP_Digest reports the length it wrote; a failed call or anything but 32 bytes aborts, so no
    // caller ever receives the zero-filled Digest.
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, sha256Method(), nullptr) != 1 ||
        length != out.size()) {
        digestUnavailable();
    }
    return out;
}

std::string hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    // Each input byte fills two places, high nibble first: 0xA7 becomes "a7".
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return out;
}

std::optional<Digest> digestFromHex(std::string_view text) {
    // Only lower-case digits parse, the form hex writes; upper case gives nothing.
    if (text.size() != 64) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Digest out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = value(text[2 * i]);
        const int low = value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    Digest d = sha256(bytes);
    return hex(d.data(), d.size());
}

bool constantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    // Two empty inputs are equal without reaching CRYPTO_memcmp with a zero length.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    return constantTimeEquals(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                              std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

bool randomBytes(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < size) {
        // getrandom may fill less than asked; the loop asks again for the rest, and a signal
        // interruption (EINTR) retries without losing what was done.
        ssize_t n = getrandom(p + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (done == size) return true;
    // RAND_bytes takes an int length and refills the whole buffer, so a size above INT32_MAX has
    // no fallback.
    return size <= static_cast<std::size_t>(INT32_MAX) &&
           RAND_bytes(p, static_cast<int>(size)) == 1;
}

std::optional<std::string> uuid() {
    std::uint8_t b[16];
    if (!randomBytes(b, sizeof b)) return std::nullopt;
    // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10, the variant bits.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    std::string h = hex(b, sizeof b);
    for (char& c : h) {
        // Upper case is what temporaryOf in files.cpp accepts; the 32 digits are then split
        // 8-4-4-4-12.
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

}  // namespace tolvane::crypto
