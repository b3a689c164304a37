#pragma once
// The windowed program's decisions, apart from GTK: which script messages are heard, what
// "gmActivity" does, which window.open calls open a window, which media requests are put to
// the user, where Tolvane Dravell is looked for, the launch check, the alerts, the menus and
// the order of the steps at termination.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/url.hpp"
#include "desktop/alert_text.hpp"
#include "desktop/menu_entries.hpp"
#include "desktop/script_value.hpp"

namespace tolvane {

using PageOrigin = url::Origin;
inline std::optional<PageOrigin> pageOrigin(std::string_view address) {
    return url::origin(address);
}

struct WindowLayout {
    std::string title;
    int width;
    int height;
    int minWidth;
    int minHeight;
    std::string page;
};

using desktop::MenuEntry;

// The body of a script message as far as the program reads it.
using MessageBody = desktop::ScriptValue;

enum class ActivityStep { none, begin, end };
enum class MediaDecision { prompt, deny };

struct StatusImage {
    std::optional<std::filesystem::path> icon;  // the picture, when it loads
    std::string label;                          // else this title
};

class AppRules {
  public:
    static constexpr std::string_view appName = "Tolvane Fraymark";
    static constexpr std::string_view appID = "com.tolvane.fraymark";
    static constexpr std::string_view guideID = "fraymark";
    static constexpr std::string_view activityReason =
        "Fraymark is following a fight and rolls from Dravell and players' phones";
    static constexpr std::string_view messageNames[] = {"openPlayer", "openDravell", "gmActivity"};

    static WindowLayout gmWindow();
    static WindowLayout playerWindow();

    // A script message is heard only from a main frame whose page is on 127.0.0.1:8766.
    static bool messageAccepted(bool mainFrame, std::string_view pageURL);
    // What a heard "gmActivity" message does to the activity.
    static ActivityStep gmActivityStep(bool held, bool fromGmView, const MessageBody& body);
    // window.open opens a window only for the host 127.0.0.1 (port and scheme not examined).
    static bool windowOpenAllowed(std::string_view url);
    static MediaDecision mediaDecision(std::string_view pageURL, bool fromGmView, bool mainFrame,
                                       bool audio, bool video);

    // Where Tolvane Dravell is looked for, in order: beside our program, in the development
    // tree, in the system's and in the user's program folders.
    static std::vector<std::filesystem::path> dravellCandidates(
        const std::filesystem::path& executable, const std::filesystem::path& home);
    static std::optional<std::filesystem::path> firstExisting(
        const std::vector<std::filesystem::path>& candidates,
        const std::function<bool(const std::filesystem::path&)>& exists);

    // True when the web folder holds "index.html".
    static bool launchCheck(const std::optional<std::filesystem::path>& webFolder,
                            const std::function<bool(const std::filesystem::path&)>& exists);

    static desktop::AlertText launchAlert();
    static desktop::AlertText serverAlert(std::string_view failure);
    static desktop::AlertText dravellAlert();
    static desktop::AlertText microphoneAlert();

    static StatusImage statusImage(const std::filesystem::path& picture, bool loads);
    static std::vector<MenuEntry> statusMenu();
    static std::vector<MenuEntry> editMenu();
    static std::vector<MenuEntry> windowMenu();
    // The menu bar's submenus, in order, before the help menu is appended.
    static std::vector<std::string> menubarTitles();
};

// Keeping the game master's page active while it follows a fight. On Linux the hold only
// logs: the activity allows idle sleep, so there is nothing to inhibit.
class ActivityHold {
  public:
    virtual ~ActivityHold() = default;
    virtual void begin(std::string_view reason) = 0;
    virtual void end() = 0;
};

class LoggingActivityHold final : public ActivityHold {
  public:
    void begin(std::string_view reason) override;
    void end() override;
};

// The "gmActivity" state: none, held after a true message, none again after any other
// message or at termination.
class GmActivity {
  public:
    explicit GmActivity(std::shared_ptr<ActivityHold> hold) : hold_(std::move(hold)) {}
    void message(bool fromGmView, const MessageBody& body);
    void endIfHeld();
    bool held() const { return held_; }

  private:
    std::shared_ptr<ActivityHold> hold_;
    bool held_ = false;
};

// The steps of termination, each a seam so that their order is tested.
struct TerminationSteps {
    std::function<void()> cancelLoopbackListener;
    std::function<void()> cancelLanListener;
    std::function<void()> shutdownDisplayHost;
};

// Ends the activity, then, when there is a server, cancels its loopback and LAN listeners and
// shuts the display host down. Writes nothing.
void terminateProgram(GmActivity& activity, const std::optional<TerminationSteps>& server);

}  // namespace tolvane
