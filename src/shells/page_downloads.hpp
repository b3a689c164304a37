#pragma once
// The downloads of a shell's page on WebKitGTK: a save chooser on the main window for each,
// the file written beside the destination under a hidden name and put in place at the end,
// and one alert when saving fails.
#include <webkit2/webkit2.h>

#include <functional>

#include "shells/download_tracker.hpp"
#include "shells/shell_config.hpp"

namespace tolvane::shells {

class PageDownloads {
  public:
    PageDownloads(const ShellConfig& config, std::function<GtkWindow*()> parent);
    PageDownloads(const PageDownloads&) = delete;
    PageDownloads& operator=(const PageDownloads&) = delete;

    // Takes every download that starts in the context.
    void attach(WebKitWebContext* context);
    // Quitting: running downloads are cancelled and their hidden files removed.
    void abandonAll();

  private:
    void started(WebKitDownload* download);
    void chooseDestination(WebKitDownload* download, const char* suggested);
    void chosen(WebKitDownload* download, int response, GtkFileChooser* chooser);
    void ended(WebKitDownload* download, const GError* error);
    void showFailure(const std::string& message);

    ShellConfig config_;
    std::function<GtkWindow*()> parent_;
    DownloadTracker tracker_;
};

}  // namespace tolvane::shells
