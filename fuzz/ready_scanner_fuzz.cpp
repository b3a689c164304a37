// Arbitrary output in arbitrary chunks through the ready scanner. The first byte picks the
// token (a short one the fuzzer can find, or a shell's own), each chunk is preceded by its
// length byte. Checks: the scanner is ready exactly once the chunks, each decoded by itself,
// hold the token together; it never keeps more than 4096 characters; its tail ends the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "shells/ready_scanner.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string token = data[0] & 1 ? "Mirelot ready: http://127.0.0.1:3218" : "ok!";
    shells::ReadyScanner scanner(token);
    std::string joined;
    bool ready = false;
    std::size_t pos = 1;
    while (pos < size) {
        const std::size_t length = std::min<std::size_t>(data[pos], size - pos - 1);
        std::string_view chunk(reinterpret_cast<const char*>(data) + pos + 1, length);
        pos += 1 + length;
        joined += text::decodeUtf8Lossy(chunk);
        const bool madeReady = scanner.feed(chunk);
        const bool holds = joined.find(token) != std::string::npos;
        if (madeReady != (holds && !ready)) std::abort();
        ready = ready || madeReady;
        if (scanner.ready() != holds) std::abort();
    }
    const std::string tail = scanner.tail();
    if (text::graphemeCount(tail) > shells::ReadyScanner::tailCharacters) std::abort();
    if (joined.size() < tail.size() ||
        joined.compare(joined.size() - tail.size(), tail.size(), tail) != 0)
        std::abort();
    return 0;
}
