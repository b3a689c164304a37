// Parsed documents through the one-pass writer. Checks: it writes exactly the library's own
// compact text (with and without "/" escaped), and that text parses back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json.hpp"
#include "core/json_writer.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    const std::string reference = value->dump(-1, ' ', false, Json::error_handler_t::strict);
    auto plain = JsonWriter::write(*value, false);
    if (!plain || *plain != reference) std::abort();
    std::string escaped;
    for (char c : reference) {
        if (c == '/') escaped.push_back('\\');
        escaped.push_back(c);
    }
    auto slashed = JsonWriter::write(*value, true);
    if (!slashed || *slashed != escaped) std::abort();
    if (JsonWriter::writtenSize(*value, true) != slashed->size()) std::abort();
    auto back = json::parse(*slashed);
    if (!back || *back != *value) std::abort();
    return 0;
}
