#pragma once
// A companion shell on GTK and WebKitGTK: its menus, its one window and web view, and the
// world that the shell's core acts on (start-up lock, runtime, timer, page, alert, quitting).
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "desktop/application.hpp"
#include "shells/page_downloads.hpp"
#include "shells/rules_windows.hpp"
#include "shells/runtime_process.hpp"
#include "shells/shell_core.hpp"

namespace tolvane::shells {

// The menu bar of a shell: the application menu (About, Hide, Quit), Edit, Window and Help.
// Its actions go on the default application.
GMenu* shellMenubar(const ShellConfig& config, const std::filesystem::path& resources);

class AppDelegate final : public ShellHost {
  public:
    explicit AppDelegate(ShellConfig config);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    int run(int argc, char** argv);

    // ShellHost
    void acquireGate(LocalServiceStartupGate::Completion completion) override;
    std::optional<std::filesystem::path> resourceFolder() override;
    std::filesystem::path ownExecutable() override;
    std::optional<std::string> launchRuntime(const RuntimeLaunch& launch,
                                             RuntimeHandlers handlers) override;
    void armStartupTimer(int seconds) override;
    void cancelStartupTimer() override;
    void loadPage(const std::string& url) override;
    void bringForward() override;
    int showAlert(const desktop::AlertText& alert) override;
    void evaluateScript(const std::string& script,
                        std::function<void(desktop::ScriptValue)> done) override;
    void terminate() override;
    void stopReading() override;
    void closeRuntimeInput() override;
    void signalRuntime() override;

  private:
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    void commandLine(const std::vector<std::string>& arguments);
    void addActions();
    void makeWebView();
    void keepPageRunningInBackground(WebKitSettings* settings);
    void makeWindow();
    void windowClosing();
    void quitWhenNothingShows();
    static void onWindowHidden(GtkWidget* window, gpointer self);
    void cancelLoadTimer();
    bool decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    bool scriptDialog(WebKitScriptDialog* dialog);
    bool chooseFiles(WebKitFileChooserRequest* request);
    bool permissionRequest(WebKitPermissionRequest* request);

    ShellConfig config_;
    desktop::Application app_;
    std::shared_ptr<ShellCore> core_;
    WebKitWebContext* context_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* webView_ = nullptr;
    std::unique_ptr<RuntimeProcess> backend_;
    guint startupTimer_ = 0;
    guint loadTimer_ = 0;
    PageDownloads downloads_;
    RulesWindows rulesWindows_;
    // The address of the <a download> link the page's click just followed, until the
    // click's navigation is decided or the click is over.
    std::optional<std::string> downloadIntent_;
};

}  // namespace tolvane::shells
