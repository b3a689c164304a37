#pragma once
// The source of bearer tokens, device identifiers and invite codes; tests replace it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tolvane {

struct FraymarkDisplayRandom {
    std::function<std::string()> token;     // 64 lower-case hexadecimal digits
    std::function<std::string()> deviceId;  // a random UUID, lower case
    std::function<std::string()> code;      // six decimal digits

    static const FraymarkDisplayRandom& system();

    // Bytes from the kernel's generator, else OpenSSL's. Tokens must never be predictable,
    // so when no secure generator answers the process stops rather than go on.
    static std::string bytes(std::size_t count);

    // Draws four bytes at a time (big-endian) until a value below 4294000000 comes, so that
    // each of the million codes is equally likely.
    static std::string codeFrom(const std::function<std::string(std::size_t)>& draw);
};

}  // namespace tolvane
