#pragma once
// The suite's shared help: the help URLs of the Settings program, the guide's text and the
// small Markdown renderer of the guide window, and the decision behind "Open Tolvane
// Settings Help". None of this needs a display; the desktop layer draws the blocks and wires
// the menu and the window to it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// How a block of the guide is drawn.
enum class GuideStyle { paragraph, heading1, heading2, heading3, list };

struct GuideRun {
    std::string text;
    bool bold = false;
    bool operator==(const GuideRun&) const = default;
};

struct GuideBlock {
    GuideStyle style = GuideStyle::paragraph;
    std::vector<GuideRun> runs;
    bool operator==(const GuideBlock&) const = default;
    std::string text() const;  // the runs joined, without marks
};

// The look of each style, in pixels (one point of the original layout is one pixel).
struct GuideStyleMetrics {
    double fontSize;
    bool bold;
    int spaceBefore;
    int spaceAfter;
    int lineSpacing;
    int headIndent;  // also the one tab stop; 0 for none
};
GuideStyleMetrics guideStyleMetrics(GuideStyle style);

// One item of the help menu; `action` is the name of the application action it runs.
struct HelpMenuItem {
    std::string label;
    std::string action;
    std::vector<std::string> accels;
    bool operator==(const HelpMenuItem&) const = default;
};

// How the Settings program is reached; the desktop layer fills these in with GIO, the tests
// with fakes.
struct SettingsAccess {
    // The location of the Settings program's desktop entry, when it is installed.
    std::function<std::optional<std::string>()> find;
    // Opens the URL with that program; false when the launch failed.
    std::function<bool(const std::string& url)> launch;
    std::function<void()> beep;
};

class SuiteHelp {
  public:
    static constexpr std::string_view settingsBundleID = "com.tolvane.settings";
    static const std::vector<std::string>& guideIDs();
    static constexpr std::string_view notInstalledTip =
        "Tolvane Settings is not installed on this computer";
    static constexpr std::string_view settingsItemTitle = "Open Tolvane Settings Help";
    static constexpr std::string_view showGuideAction = "show-guide";
    static constexpr std::string_view openSettingsHelpAction = "open-settings-help";

    // "tolvane-settings://help/<id>" for an identifier of guideIDs (exact case), else nothing.
    static std::optional<std::string> settingsHelpURL(std::string_view id);

    // The identifier a help URL names, or nothing when the URL is not a valid help URL.
    static std::optional<std::string> guideID(std::string_view url);

    // Opens the Settings program on the identifier's help page, or beeps when the program is
    // missing or the identifier unknown. True when a launch was asked for and did not fail.
    static bool openSettingsHelp(std::string_view appID, const SettingsAccess& access);

    // "help/guide.md" in the resource folder when it is valid, non-empty UTF-8; else the
    // fallback text that points to the Settings help.
    static std::string guideText(std::string_view appName,
                                 const std::filesystem::path& resourceFolder);
    static std::string fallbackGuide(std::string_view appName);

    // Line endings normalized to LF and a leading front-matter block removed.
    static std::string stripFrontMatter(std::string_view text);

    // The guide's blocks, in order, as the window draws them.
    static std::vector<GuideBlock> renderGuide(std::string_view markdown);

    // The items of the "Help" submenu: the guide, and without an own help the Settings item.
    static std::vector<HelpMenuItem> menuItems(std::string_view appName, bool hasOwnHelp);

    static std::string windowTitle(std::string_view appName) {
        return std::string(appName) + " Help";
    }

    // The most bytes read from the guide file.
    static constexpr std::size_t guideLimit = 4 * 1024 * 1024;
};

}  // namespace tolvane
