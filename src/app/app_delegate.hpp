#pragma once
// The game master's desktop program: status item and menus, the web-folder check, the local
// server, the game master's and player windows with their script messages, and the steps
// at termination.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "app/app_rules.hpp"
#include "desktop/application.hpp"
#include "server/local_server.hpp"

typedef struct _AppIndicator AppIndicator;

namespace tolvane {

class AppDelegate {
  public:
    // `webFolder`: the web interface's "dist" folder, when the program has one.
    explicit AppDelegate(std::optional<std::filesystem::path> webFolder);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    int run(int argc, char** argv);

    void openGM();
    void openPlayer();
    void quit();

  private:
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    void buildStatusItem();
    void buildMainMenu();
    void addActions();

    WebKitWebView* makeWebView(WebKitWebView* relatedView);
    GtkWindow* makeWindow(const WindowLayout& layout, WebKitWebView* view);
    void showWindow(GtkWindow* window);
    void didReceiveScriptMessage(WebKitWebView* view, const std::string& name,
                                 WebKitJavascriptResult* result);
    WebKitWebView* createWebView(WebKitWebView* opener, WebKitNavigationAction* action);
    bool permissionRequest(WebKitWebView* view, WebKitPermissionRequest* request);
    void openDravell();
    WebKitWebView* focusedView();

    std::optional<std::filesystem::path> webFolder_;
    std::shared_ptr<LocalServer> server_;
    AppIndicator* statusItem_ = nullptr;
    GtkWidget* statusMenu_ = nullptr;
    GtkWindow* gmWindow_ = nullptr;
    GtkWindow* playerWindow_ = nullptr;
    WebKitWebView* gmView_ = nullptr;  // weak: cleared when the view goes
    WebKitWebContext* processPool_ = nullptr;
    bool serverReady_ = false;
    GmActivity gmActivity_;
    desktop::Application app_;
};

}  // namespace tolvane
