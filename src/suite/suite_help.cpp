#include "suite/suite_help.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "core/files.hpp"
#include "core/text.hpp"

namespace tolvane {

namespace {

constexpr std::string_view helpScheme = "tolvane-settings";
constexpr std::string_view helpPrefix = "tolvane-settings://help/";

// Trims only spaces and tabs, not other white space.
std::string_view trimSpaceTab(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each %XX becomes one byte, and a '%' without two hex digits after it fails the whole string:
// "a%2fb" gives "a/b", while "a%2" gives nothing.
std::optional<std::string> percentDecoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

bool isSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// True when every code point is a number in the Unicode sense (digits, "½", "Ⅻ", "٣").
bool allUnicodeNumbers(std::string_view s) {
    // An empty string is not a number, so a line such as ". x" never becomes a numbered item.
    if (s.empty()) return false;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const char32_t c = text::decodeAt(s, pos);
        // Any ICU numeric type other than none counts, so "12" and "٣" both pass.
        if (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) == U_NT_NONE)
            return false;
    }
    return true;
}

std::vector<std::string_view> splitAt(std::string_view s, std::string_view separator) {
    // Always returns at least one piece, and n separators give n+1 pieces, empty ones included:
    // "a**b**" gives "a", "b" and "".
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto at = s.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(s.substr(start));
            return pieces;
        }
        pieces.push_back(s.substr(start, at - start));
        start = at + separator.size();
    }
}

// Bold between pairs of "**" (an unpaired mark makes the rest bold); backticks removed.
GuideBlock emit(GuideStyle style, std::string_view body) {
    GuideBlock block{style, {}};
    bool bold = false;
    // Pieces alternate between plain and bold, starting plain: "x **y** z" gives "x " plain, "y"
    // bold and " z" plain.
    for (auto piece : splitAt(body, "**")) {
        std::string plain;
        for (char c : piece) {
            if (c != '`') plain += c;
        }
        // Empty pieces add no run but still flip the state, so "****" yields no runs at all.
        if (!plain.empty()) block.runs.push_back({std::move(plain), bold});
        bold = !bold;
    }
    return block;
}

}  // namespace

// Joins the run texts and drops the bold marks.
std::string GuideBlock::text() const {
    std::string out;
    for (const auto& run : runs) out += run.text;
    return out;
}

GuideStyleMetrics guideStyleMetrics(GuideStyle style) {
    switch (style) {
        case GuideStyle::heading1:
            return {22, true, 10, 6, 0, 0};
        case GuideStyle::heading2:
            return {17, true, 10, 6, 0, 0};
        case GuideStyle::heading3:
            return {14, true, 10, 6, 0, 0};
        case GuideStyle::list:
            return {13, false, 0, 4, 2, 22};
        case GuideStyle::paragraph:
            break;
    }
    // Paragraph is also the result after the switch, so any style not listed gets paragraph
    // metrics.
    return {13, false, 0, 8, 2, 0};
}

const std::vector<std::string>& SuiteHelp::guideIDs() {
    // settingsHelpURL and guideID accept only these ids, compared exactly, including case.
    static const std::vector<std::string> ids = {"vantrell", "ostrel",   "lyrrow",
                                                 "fraymark", "dravell",  "corvassin",
                                                 "mirelot",  "pellucar", "settings"};
    return ids;
}

std::optional<std::string> SuiteHelp::settingsHelpURL(std::string_view id) {
    const auto& ids = guideIDs();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) return std::nullopt;
    return std::string(helpPrefix) + std::string(id);
}

std::optional<std::string> SuiteHelp::guideID(std::string_view url) {
    // A query or fragment part, even an empty one, makes it no help URL.
    if (url.find('?') != std::string_view::npos || url.find('#') != std::string_view::npos)
        return std::nullopt;
    const auto colon = url.find(':');
    // A colon at 0 would mean an empty scheme.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto scheme = url.substr(0, colon);
    if (!std::all_of(scheme.begin(), scheme.end(), isSchemeChar)) return std::nullopt;
    // The scheme is compared without regard to case, so "TOLVANE-Settings" is accepted.
    if (text::asciiLower(scheme) != helpScheme) return std::nullopt;
    auto rest = url.substr(colon + 1);
    if (!text::startsWith(rest, "//")) return std::nullopt;
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    // The authority runs to the first '/' after "//", and the path keeps its leading slash.
    const auto path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (const auto portColon = authority.rfind(':'); portColon != std::string_view::npos) {
        const auto port = authority.substr(portColon + 1);
        // An empty port, as in "help:", is allowed; any non-digit in the port is refused.
        if (!port.empty() && !text::allAsciiDigits(port)) return std::nullopt;
        authority = authority.substr(0, portColon);
    }
    if (!text::isValidUtf8(authority)) return std::nullopt;
    const auto host = percentDecoded(authority);
    // The host is percent-decoded before it is compared, so "%68elp" also matches.
    if (!host || text::asciiLower(*host) != "help") return std::nullopt;

    std::vector<std::string_view> pieces;
    // Empty segments are dropped, so "//help//settings/" still has exactly one piece; zero or two
    // non-empty segments fail.
    for (auto piece : splitAt(path, "/")) {
        if (!piece.empty()) pieces.push_back(piece);
    }
    if (pieces.size() != 1) return std::nullopt;
    const auto id = percentDecoded(pieces[0]);
    if (!id) return std::nullopt;
    const auto& ids = guideIDs();
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) return std::nullopt;
    return *id;
}

bool SuiteHelp::openSettingsHelp(std::string_view appID, const SettingsAccess& access) {
    // find must succeed before a URL is built. Either failure beeps and returns false; otherwise
    // the result of launch is returned.
    if (!access.find()) {
        access.beep();
        return false;
    }
    const auto url = settingsHelpURL(appID);
    if (!url) {
        access.beep();
        return false;
    }
    return access.launch(*url);
}

std::string SuiteHelp::fallbackGuide(std::string_view appName) {
    const std::string n(appName);
    // The fallback starts with a level-one heading, so renderGuide shows it with a title.
    return "# " + n + " Help\n\nThe guide is missing from this copy of " + n +
           ". Choose Open Tolvane Settings Help below, or install " + n +
           " again from the Tolvane download.";
}

std::string SuiteHelp::guideText(std::string_view appName,
                                 const std::filesystem::path& resourceFolder) {
    const auto read = files::readRegularFile(resourceFolder / "help" / "guide.md", guideLimit);
    // A failed read, an empty file or bytes that are not valid UTF-8 all give the fallback text.
    if (read.bytes && !read.bytes->empty() && text::isValidUtf8(*read.bytes)) return *read.bytes;
    return fallbackGuide(appName);
}

std::string SuiteHelp::stripFrontMatter(std::string_view input) {
    std::string normalized;
    normalized.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Only a CR before an LF is dropped; a lone CR stays in the text.
        if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
        normalized += input[i];
    }
    // Front matter counts only when "---" is the very first line.
    if (!text::startsWith(normalized, "---\n")) return normalized;
    // Searching from 4 keeps the opening line's newline from starting the closing line, so
    // "---\ntitle: x\n---\nBody" gives "Body", while "---\n---\nBody" is left whole.
    const auto close = normalized.find("\n---\n", 4);
    if (close == std::string::npos) return normalized;
    return normalized.substr(close + 5);
}

std::vector<GuideBlock> SuiteHelp::renderGuide(std::string_view markdown) {
    const std::string body = stripFrontMatter(markdown);
    std::vector<GuideBlock> blocks;
    std::vector<std::string> buffer;
    // Joins the buffered text lines with single spaces into one paragraph block.
    const auto flush = [&] {
        if (buffer.empty()) return;
        std::string joined;
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            if (i > 0) joined += ' ';
            joined += buffer[i];
        }
        blocks.push_back(emit(GuideStyle::paragraph, joined));
        buffer.clear();
    };

    for (auto raw : splitAt(body, "\n")) {
        const auto line = text::trimSpaces(raw);
        if (line.empty()) {
            flush();
            continue;
        }
        if (line.front() == '#') {
            flush();
            std::size_t level = 0;
            while (level < line.size() && line[level] == '#') ++level;
            const auto style = level == 1   ? GuideStyle::heading1
                               : level == 2 ? GuideStyle::heading2
                                            : GuideStyle::heading3;
            blocks.push_back(emit(style, trimSpaceTab(line.substr(level))));
            continue;
        }
        if (line.front() == '|') {
            flush();
            auto inner = line;
            while (!inner.empty() && inner.front() == '|') inner.remove_prefix(1);
            while (!inner.empty() && inner.back() == '|') inner.remove_suffix(1);
            std::vector<std::string_view> cells;
            bool separator = true;
            for (auto cell : splitAt(inner, "|")) {
                cell = trimSpaceTab(cell);
                // A row whose cells hold only '-', ':' and spaces, such as "|---|:--:|", is the
                // header separator and is skipped; a row of empty cells is skipped too.
                if (cell.find_first_not_of("-: ") != std::string_view::npos) separator = false;
                cells.push_back(cell);
            }
            if (separator) continue;
            std::string row;
            for (std::size_t i = 0; i < cells.size(); ++i) {
                // Cells are joined with a middle dot between two spaces on each side and shown as
                // a list block.
                if (i > 0) row += "  \u00B7  ";
                row += cells[i];
            }
            blocks.push_back(emit(GuideStyle::list, row));
            continue;
        }
        if (text::startsWith(line, "- ") || text::startsWith(line, "* ")) {
            flush();
            // The two-character marker becomes a bullet and a tab.
            blocks.push_back(emit(GuideStyle::list, "\u2022\t" + std::string(line.substr(2))));
            continue;
        }
        // The text before the first '.' must be all numbers and be followed by ". ": "12. Step"
        // becomes "12.\tStep", while "1.5 kg" and "12.Step" stay as text.
        if (const auto dot = line.find('.'); dot != std::string_view::npos &&
                                             allUnicodeNumbers(line.substr(0, dot)) &&
                                             dot + 1 < line.size() && line[dot + 1] == ' ') {
            flush();
            blocks.push_back(
                emit(GuideStyle::list, std::string(line.substr(0, dot + 1)) + "\t" +
                                           std::string(trimSpaceTab(line.substr(dot + 2)))));
            continue;
        }
        if (line.front() == '>') {
            flush();
            // Only one '>' is removed, and each quoted line is its own paragraph rather than
            // joined to the next.
            blocks.push_back(emit(GuideStyle::paragraph, trimSpaceTab(line.substr(1))));
            continue;
        }
        buffer.emplace_back(line);
    }
    // The last flush keeps text that has no blank line after it.
    flush();
    return blocks;
}

std::vector<HelpMenuItem> SuiteHelp::menuItems(std::string_view appName, bool hasOwnHelp) {
    // F1 is where Linux desktops look for help; Ctrl+? keeps the original's key.
    std::vector<HelpMenuItem> items = {
        {windowTitle(appName), std::string(showGuideAction), {"F1", "<Primary>question"}}};
    // The settings-help entry is added only for programs without their own help, and it has no
    // shortcut.
    if (!hasOwnHelp)
        items.push_back({std::string(settingsItemTitle), std::string(openSettingsHelpAction), {}});
    return items;
}

}  // namespace tolvane
