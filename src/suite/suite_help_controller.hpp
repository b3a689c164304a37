#pragma once
// The suite's help menu and guide window on GTK. One controller per process: the last
// install() replaces the one before and lives until the process ends.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "suite/suite_help.hpp"

namespace tolvane {

class SuiteHelpController {
  public:
    // Appends a "Help" submenu to `menu` holding "<appName> Help" and, without an own help,
    // "Open Tolvane Settings Help"; their actions go on the default application. The guide
    // is "help/guide.md" in `resourceFolder`. Returns the help menu (owned by `menu`).
    static GMenu* install(GMenu* menu, const std::string& appName, const std::string& appID,
                          std::function<void()> showOwnHelp, std::filesystem::path resourceFolder);

    // The desktop entry of the Settings program, found by its application id.
    static std::optional<std::string> settingsApplicationURL();
    // Launches Settings on the identifier's help page, or beeps.
    static void openSettingsHelp(const std::string& appID);
    static SettingsAccess settingsAccess();

    static SuiteHelpController* installed();

    void showGuide();
    void openSettingsHelp() { openSettingsHelp(appID_); }
    // Enables the button (and the menu action) exactly while Settings is installed.
    void refreshSettingsButton();

    GtkWindow* window() const { return window_; }
    GtkWidget* settingsButton() const { return settingsButton_; }
    ~SuiteHelpController();

  private:
    SuiteHelpController(std::string appName, std::string appID, std::function<void()> ownHelp,
                        std::filesystem::path resourceFolder);
    GtkWindow* makeWindow();
    void saveSize();

    std::string appName_;
    std::string appID_;
    std::function<void()> showOwnHelp_;
    std::filesystem::path resourceFolder_;
    GtkWindow* window_ = nullptr;
    GtkWidget* settingsButton_ = nullptr;
};

// Puts the guide's blocks into a text buffer with one tag per style.
void renderGuideInto(GtkTextBuffer* buffer, const std::vector<GuideBlock>& blocks);

}  // namespace tolvane
