/*
 * Runs the desktop program around a desktop::Application. On launch it installs the appearance,
 * actions, status indicator and menu bar, checks the web folder, then starts the local server.
 * Only when the server reports ready does it create the persistent web context, set serverReady_
 * and open the game master's window; openGM and openPlayer do nothing before that. Each web view
 * gets its own content manager, so every script message reaches didReceiveScriptMessage together
 * with its view. gmView_ is tracked weakly so that activity and media decisions can tell the game
 * master's page apart, and all policy questions are put to AppRules.
 */
#include "app/app_delegate.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include "app/entry.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "desktop/alert.hpp"
#include "desktop/glib_main_queue.hpp"
#include "desktop/menus.hpp"
#include "desktop/page_actions.hpp"
#include "desktop/page_script.hpp"
#include "desktop/permissions.hpp"
#include "desktop/web_context.hpp"
#include "desktop/windows.hpp"
#include "desktop/workspace.hpp"
#include "suite/suite_appearance_app.hpp"
#include "suite/suite_help_controller.hpp"

namespace tolvane {

namespace {

// Gives an empty string while the view has no address yet, so callers can pass the result straight
// to the AppRules origin checks.
std::string viewURI(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

// One is allocated on the heap for each view and message name and passed as the signal's user
// data. The closure's destroy notify deletes it when the handler goes.
struct MessageRoute {
    AppDelegate* delegate;
    WebKitWebView* view;
    std::string name;
};

}  // namespace

// gmActivity_ is declared before app_, so the activity and its logging hold exist before any
// application callback can run. The callbacks are, in order: launch, activation and termination.
AppDelegate::AppDelegate(std::optional<std::filesystem::path> webFolder)
    : webFolder_(std::move(webFolder)),
      gmActivity_(std::make_shared<LoggingActivityHold>()),
      app_(std::string(AppRules::appID),
           {[this] { applicationDidFinishLaunching(); },
            // The first activation comes before the server is ready, so it opens nothing;
            // a later one (the program started again) brings the game master's window back.
            [this] { openGM(); },
            [this] { applicationWillTerminate(); },
            {}},
           true) {}

// processPool_ is made only in the server-ready callback, so it can still be null here, for
// example after a failed launch check.
AppDelegate::~AppDelegate() {
    if (processPool_) g_object_unref(processPool_);
}

// Blocks in the application's loop. Launch, activation and termination come back through the
// callbacks wired in the constructor.
int AppDelegate::run(int argc, char** argv) {
    return app_.run(argc, argv);
}

void AppDelegate::quit() {
    app_.quit();
}

void AppDelegate::applicationDidFinishLaunching() {
    SuiteAppearanceApp::install();
    addActions();
    buildStatusItem();
    buildMainMenu();

    // The error_code overload makes an unreadable path count as missing instead of throwing.
    const auto exists = [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::is_regular_file(p, ec);
    };
    // When this fails, server_ is never created, so termination later gets no server steps.
    if (!AppRules::launchCheck(webFolder_, exists)) {
        desktop::showAlert(AppRules::launchAlert());
        quit();
        return;
    }

    // The dereference is safe here only because launchCheck has already required webFolder_ to
    // hold a value.
    server_ = LocalServer::create(*webFolder_, defaultComponents,
                                  defaultConfig(std::make_shared<desktop::GlibMainQueue>()));
    server_->start(
        [this] {
            // Made only once the port is this copy's own: the web data folder lies in the
            // support folder, which another copy may be using.
            if (!processPool_) {
                processPool_ = desktop::persistentWebContext(
                    files::supportFolder() / "webkit",
                    files::cacheHome() / "Dunmarrow" / "Fraymark" / "webkit");
            }
            // Must be set before openGM, which returns at once while this is false.
            serverReady_ = true;
            log::line("Local server ready at " + appURL);
            openGM();
        },
        [this](std::string failure) {
            // The server's failure text is appended to the fixed message before the program quits.
            desktop::showAlert(AppRules::serverAlert(failure));
            quit();
        });
}

void AppDelegate::applicationWillTerminate() {
    std::optional<TerminationSteps> steps;
    // Each step holds its own copy of the shared server pointer. Without a server, steps stays
    // empty and terminateProgram only ends the activity.
    if (server_) {
        steps = TerminationSteps{[s = server_] { s->cancelLoopbackListener(); },
                                 [s = server_] { s->cancelLanListener(); },
                                 [s = server_] { s->shutdownDisplayHost(); }};
    }
    terminateProgram(gmActivity_, steps);
    log::line("Tolvane Fraymark ended");
}

// The names registered here are the ones AppRules::statusMenu refers to as "app.open-gm",
// "app.open-player" and "app.quit". Page actions ask focusedView each time they run, so they act
// on the active window's page.
void AppDelegate::addActions() {
    auto* map = G_ACTION_MAP(app_.gtk());
    desktop::addAction(map, "open-gm", [this] { openGM(); });
    desktop::addAction(map, "open-player", [this] { openPlayer(); });
    desktop::addAction(map, "quit", [this] { quit(); });
    desktop::addPageActions(app_.gtk(), [this] { return focusedView(); });
    // GTK expects the accelerator list to end with a null entry.
    const char* quitKeys[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(app_.gtk(), "app.quit", quitKeys);
}

void AppDelegate::buildStatusItem() {
    statusMenu_ = gtk_menu_new();
    for (const auto& entry : AppRules::statusMenu()) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
        // The items fire the application actions by their detailed names, the same actions
        // addActions registers.
        gtk_actionable_set_detailed_action_name(GTK_ACTIONABLE(item), entry.action.c_str());
        gtk_menu_shell_append(GTK_MENU_SHELL(statusMenu_), item);
    }
    gtk_widget_show_all(statusMenu_);

    statusItem_ =
        app_indicator_new("tolvane-fraymark", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // Without a web folder the path is empty, nothing is loaded, and the indicator falls back to a
    // text label.
    std::filesystem::path picture =
        webFolder_ ? *webFolder_ / "header-mark.png" : std::filesystem::path();
    GdkPixbuf* loaded =
        picture.empty() ? nullptr : gdk_pixbuf_new_from_file(picture.c_str(), nullptr);
    const auto image = AppRules::statusImage(picture, loaded != nullptr);
    // The picture is loaded only to test that it loads. The pixbuf is released at once, and the
    // indicator gets the file path instead.
    if (loaded) g_object_unref(loaded);
    if (image.icon) {
        app_indicator_set_icon_full(statusItem_, image.icon->c_str(),
                                    std::string(AppRules::appName).c_str());
    } else {
        app_indicator_set_label(statusItem_, image.label.c_str(), image.label.c_str());
    }
    // The indicator's title is what the desktop shows as its tool tip.
    app_indicator_set_title(statusItem_, std::string(AppRules::appName).c_str());
    app_indicator_set_menu(statusItem_, GTK_MENU(statusMenu_));
    app_indicator_set_status(statusItem_, APP_INDICATOR_STATUS_ACTIVE);
}

void AppDelegate::buildMainMenu() {
    GMenu* menubar = g_menu_new();
    const auto titles = AppRules::menubarTitles();
    // Kept in the same order as menubarTitles, so titles[i] names menus[i].
    const std::vector<MenuEntry> menus[] = {AppRules::statusMenu(), AppRules::editMenu(),
                                            AppRules::windowMenu()};
    for (std::size_t i = 0; i < titles.size(); ++i) {
        GMenu* submenu = g_menu_new();
        for (const auto& entry : menus[i])
            desktop::appendItem(submenu, entry.label, entry.action, entry.accel);
        desktop::appendSubmenu(menubar, titles[i], G_MENU_MODEL(submenu));
        g_object_unref(submenu);
    }
    // The help controller's resources sit beside the web folder, or in the executable's folder
    // when there is no web folder.
    const auto resources = webFolder_ ? webFolder_->parent_path() : files::executableFolder();
    SuiteHelpController::install(menubar, std::string(AppRules::appName),
                                 std::string(AppRules::guideID), nullptr, resources);
    gtk_application_set_menubar(app_.gtk(), G_MENU_MODEL(menubar));
    g_object_unref(menubar);
}

// A view made for window.open is built with "related-view" and so shares its opener's context; any
// other view uses processPool_.
WebKitWebView* AppDelegate::makeWebView(WebKitWebView* relatedView) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // WebKitGTK does not say which frame a message or a media request comes from: embedded
    // frames are kept from sending and asking.
    WebKitUserScript* guard = desktop::frameGuardScript(std::vector<std::string>(
        std::begin(AppRules::messageNames), std::end(AppRules::messageNames)));
    // The script is added before the view is made, so it is in place for the first page the view
    // loads.
    webkit_user_content_manager_add_script(manager, guard);
    webkit_user_script_unref(guard);

    WebKitSettings* settings = webkit_settings_new();
    // Lets window.open reach the "create" signal handled below.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // Media requests must be enabled to reach "permission-request" at all; mediaDecision then
    // decides which ones are put to the user.
    webkit_settings_set_enable_media_stream(settings, TRUE);

    GObject* object =
        relatedView ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view",
                                                         relatedView, "user-content-manager",
                                                         manager, "settings", settings, nullptr))
                    : static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                         processPool_, "user-content-manager",
                                                         manager, "settings", settings, nullptr));
    WebKitWebView* view = WEBKIT_WEB_VIEW(object);
    g_object_unref(settings);

    // One content manager per view, so a message's view is known.
    for (const auto name : AppRules::messageNames) {
        const std::string n(name);
        webkit_user_content_manager_unregister_script_message_handler(manager, n.c_str());
        webkit_user_content_manager_register_script_message_handler(manager, n.c_str());
        // Bound to this view and this name, so the single handler knows the message's source
        // without asking WebKit.
        auto* route = new MessageRoute{this, view, n};
        g_signal_connect_data(
            manager, ("script-message-received::" + n).c_str(),
            G_CALLBACK(
                +[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                    auto* r = static_cast<MessageRoute*>(data);
                    r->delegate->didReceiveScriptMessage(r->view, r->name, result);
                }),
            route, [](gpointer data, GClosure*) { delete static_cast<MessageRoute*>(data); },
            GConnectFlags(0));
    }
    g_object_unref(manager);  // the view holds it

    // Returning null refuses the new window; otherwise WebKit uses the returned view.
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView* opener, WebKitNavigationAction* action,
                                    gpointer self) -> GtkWidget* {
                         auto* made =
                             static_cast<AppDelegate*>(self)->createWebView(opener, action);
                         return made ? GTK_WIDGET(made) : nullptr;
                     }),
                     this);
    g_signal_connect(view, "permission-request",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitPermissionRequest* request,
                                    gpointer self) -> gboolean {
                         return static_cast<AppDelegate*>(self)->permissionRequest(v, request);
                     }),
                     this);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) log::line("Page loaded: " + viewURI(v));
                     }),
                     nullptr);
    return view;
}

// The view is stored on the window under "tolvane-view" so that focusedView can find the page of
// whichever window is active.
GtkWindow* AppDelegate::makeWindow(const WindowLayout& layout, WebKitWebView* view) {
    // The layout's size is the page's; the menu bar comes on top of it.
    GtkWindow* window = desktop::makeWindow(
        app_.gtk(),
        {layout.title, layout.width, layout.height, layout.minWidth, layout.minHeight, true, true},
        GTK_WIDGET(view));
    g_object_set_data(G_OBJECT(window), "tolvane-view", view);
    return window;
}

void AppDelegate::showWindow(GtkWindow* window) {
    desktop::present(window);
}

// The window is made once and shown again on later calls. The weak pointer clears gmView_ when the
// view is destroyed, so later messages stop counting as the game master's.
void AppDelegate::openGM() {
    if (!serverReady_) return;
    if (!gmWindow_) {
        WebKitWebView* view = makeWebView(nullptr);
        gmView_ = view;
        g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&gmView_));
        const auto layout = AppRules::gmWindow();
        gmWindow_ = makeWindow(layout, view);
        webkit_web_view_load_uri(view, layout.page.c_str());
    }
    showWindow(gmWindow_);
}

// This view is never recorded as gmView_, so its "gmActivity" messages and media requests are not
// treated as the game master's.
void AppDelegate::openPlayer() {
    if (!serverReady_) return;
    if (!playerWindow_) {
        WebKitWebView* view = makeWebView(nullptr);
        const auto layout = AppRules::playerWindow();
        playerWindow_ = makeWindow(layout, view);
        webkit_web_view_load_uri(view, layout.page.c_str());
    }
    showWindow(playerWindow_);
}

void AppDelegate::didReceiveScriptMessage(WebKitWebView* view, const std::string& name,
                                          WebKitJavascriptResult* result) {
    // The frame guard keeps embedded frames out, so what arrives comes from a main frame.
    if (!AppRules::messageAccepted(true, viewURI(view))) return;
    if (name == "openPlayer") {
        openPlayer();
    } else if (name == "openDravell") {
        openDravell();
    } else if (name == "gmActivity") {
        // A message without a result is read as a null value, which the activity treats as "not
        // true".
        gmActivity_.message(view == gmView_,
                            desktop::readScriptValue(
                                result ? webkit_javascript_result_get_js_value(result) : nullptr));
    }
}

// Looks at the candidates in order and launches the first one that exists.
void AppDelegate::openDravell() {
    const auto candidates =
        AppRules::dravellCandidates(files::executableFolder() / "fraymark", files::homeFolder());
    const auto found = AppRules::firstExisting(candidates, [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::exists(p, ec);
    });
    // A copy that is there but does not start is reported like a missing one.
    if (!found || !desktop::launchProgram(*found)) desktop::showAlert(AppRules::dravellAlert());
}

WebKitWebView* AppDelegate::createWebView(WebKitWebView* opener, WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // A missing address and a refused host are both logged and refused by returning null.
    if (!uri || !AppRules::windowOpenAllowed(uri)) {
        log::line(std::string("Window not opened for ") + (uri ? uri : "no address"));
        return nullptr;
    }
    log::line(std::string("Player window opened for ") + uri);
    WebKitWebView* view = makeWebView(opener);
    // Only one player window exists at a time: an open one is destroyed and replaced.
    if (playerWindow_) gtk_widget_destroy(GTK_WIDGET(playerWindow_));
    playerWindow_ = makeWindow(AppRules::playerWindow(), view);
    // The weak pointer clears playerWindow_ when that window is later destroyed, so the next call
    // does not destroy it a second time.
    g_object_add_weak_pointer(G_OBJECT(playerWindow_), reinterpret_cast<gpointer*>(&playerWindow_));
    showWindow(playerWindow_);
    return view;
}

bool AppDelegate::permissionRequest(WebKitWebView* view, WebKitPermissionRequest* request) {
    // WebKitGTK does not name the requesting frame; the page's own address stands for it, and
    // the frame guard keeps embedded frames from asking.
    return desktop::answerPermissionRequest(
        request,
        [&](bool audio, bool video) {
            // mainFrame is passed as true. The user is asked only for audio without video on the
            // game master's page; any other request, such as audio with video, is denied.
            return AppRules::mediaDecision(viewURI(view), view == gmView_, true, audio, video) ==
                   MediaDecision::prompt;
        },
        AppRules::microphoneAlert());
}

// Returns null when no window is active or the active window has no "tolvane-view" data.
WebKitWebView* AppDelegate::focusedView() {
    GtkWindow* window = gtk_application_get_active_window(app_.gtk());
    if (!window) return nullptr;
    return static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(window), "tolvane-view"));
}

// A web folder that is not a directory is passed as nullopt, which fails the launch check and
// shows the launch alert.
int runWindowed(int argc, char** argv) {
    // Alerts and events are also seen on a terminal (and by the tests).
    log::alsoToStandardError(true);
    std::error_code ec;
    const auto folder = webFolder();
    std::optional<std::filesystem::path> web;
    if (std::filesystem::is_directory(folder, ec)) web = folder;
    AppDelegate delegate(web);
    return delegate.run(argc, argv);
}

}  // namespace tolvane
