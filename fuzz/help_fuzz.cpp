// Arbitrary text through the help URL reader and the guide renderer. Checks: a URL that
// names a guide goes there and back, and rendering never drops the structure it promises
// (no block is empty of runs unless its text is, and no run keeps a backtick).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "suite/suite_help.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto id = SuiteHelp::guideID(text)) {
        auto url = SuiteHelp::settingsHelpURL(*id);
        if (!url || SuiteHelp::guideID(*url) != id) std::abort();
    }
    for (const auto& block : SuiteHelp::renderGuide(text)) {
        for (const auto& run : block.runs) {
            if (run.text.empty() || run.text.find('`') != std::string::npos) std::abort();
        }
    }
    const auto stripped = SuiteHelp::stripFrontMatter(text);
    if (stripped.size() > text.size()) std::abort();
    return 0;
}
