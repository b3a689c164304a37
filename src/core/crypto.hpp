#pragma once
// Digests, constant-time comparison and random bytes on OpenSSL's libcrypto and getrandom.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);
std::string hex(const std::uint8_t* data, std::size_t size);
// The digest written as 64 lower-case hexadecimal digits; nothing for any other text.
std::optional<Digest> digestFromHex(std::string_view text);

// Compares without an early exit; texts of different lengths are unequal (the length itself
// is not secret). The one comparison for tokens, codes and their digests.
bool constantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constantTimeEquals(std::string_view a, std::string_view b);

// Fills the buffer from the kernel's generator, then OpenSSL's; false when neither works.
bool randomBytes(void* out, std::size_t size);

// A random (version 4) UUID in upper case, as the platform writes them.
std::optional<std::string> uuid();

}  // namespace tolvane::crypto
