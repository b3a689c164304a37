// Receipts-file bytes through the decoder. Checks: a file that decodes writes back to bytes
// that decode to the same commands, and writing those again gives the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "handoff/encounter_command.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto commands = decodeReceipts(bytes);
    if (!commands) return 0;
    auto written = encodeReceipts(*commands);
    if (!written) std::abort();
    auto again = decodeReceipts(*written);
    if (!again || *again != *commands || encodeReceipts(*again) != written) std::abort();
    return 0;
}
