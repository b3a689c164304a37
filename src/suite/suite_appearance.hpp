#pragma once
// The suite's light or dark choice, read from the appearance file that every program shares.
// This is the reading side, which needs no display; the programs apply the choice to their
// windows through the desktop layer.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

class SuiteAppearance {
  public:
    static const std::vector<std::string>& values();  // "system", "light", "dark"

    // $TOLVANE_APPEARANCE_FILE (trimmed, "~" expanded, made absolute and standardized), else
    // <data home>/Tolvane/appearance.json.
    static std::filesystem::path fileURL();

    // The valid choice from the file, else "system". Reads the file at every call.
    static std::string current();

    // Marks the page's first root tag with data-appearance for "light" or "dark" and removes
    // any valued data-appearance attribute it had.
    static std::string applyToHTML(std::string_view html, std::string_view appearance);
    static std::string applyToHTML(std::string_view html) { return applyToHTML(html, current()); }

    // {"appearance":"<current>"}
    static std::string responseBody();

    // The most bytes read from the appearance file; a larger file counts as unreadable.
    static constexpr std::size_t fileLimit = 64 * 1024;

    // The choice from the bytes of an appearance file (for the tests and the reader above).
    static std::string choiceFrom(std::string_view bytes);
};

}  // namespace tolvane
