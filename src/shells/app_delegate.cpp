/*
 * Builds and runs a GTK shell around a single WebKitGTK view, and acts as the host that the
 * shell's core drives. On launch it installs the appearance, actions and menu bar, then makes the
 * web view and the window, in that order, before telling the core it has launched. Each WebKitGTK
 * and GLib callback is a captureless lambda that casts its user data back to the delegate, so the
 * delegate must outlive the view, the window and any pending timer. Navigation is decided by
 * combining a download intent, posted by an injected page script, with the shell's navigation
 * policy. The runtime process, the start-up and load timers and the downloads are state that the
 * core starts and stops through the host methods.
 */
#include "shells/app_delegate.hpp"

#include "core/files.hpp"
#include "core/log.hpp"
#include "desktop/alert.hpp"
#include "desktop/glib_main_queue.hpp"
#include "desktop/menu_entries.hpp"
#include "desktop/menus.hpp"
#include "desktop/page_actions.hpp"
#include "desktop/page_script.hpp"
#include "desktop/permissions.hpp"
#include "desktop/web_context.hpp"
#include "desktop/window_size.hpp"
#include "desktop/windows.hpp"
#include "desktop/workspace.hpp"
#include "shells/navigation_policy.hpp"
#include "shells/voice_rules.hpp"
#include "suite/suite_appearance_app.hpp"
#include "suite/suite_help_controller.hpp"

namespace tolvane::shells {

namespace {

// Used as the web view's own size at first start, when no window size was kept.
constexpr desktop::WindowSize contentSize{1200, 860};
// The smallest window allowed; it is also passed to savedWindowSize together with the kept size.
constexpr desktop::WindowSize minimumSize{760, 600};
// WebKitGTK has no time-out of its own for a request.
constexpr guint loadTimeoutSeconds = 60;

// WebKitGTK's navigation action does not say that a link asked to be downloaded: a click on
// an <a download> link names it before its navigation is decided, and a task later says that
// the click is over, so that a click the page cancelled leaves nothing behind. A link outside
// the document (made by the page's script and clicked by it) is heard through its own tree
// while the script's click() or dispatchEvent() runs.
constexpr const char* downloadIntentHandler = "tolvaneDownload";
// A capture-phase listener on the document walks composedPath, so a link inside a shadow root is
// found too. The first element matching a[download] decides: an empty href stops the walk without
// a message. Otherwise the href is posted, then a zero-delay timeout posts null after the click's
// navigation has been decided, which clears the intent. The wrapped click and dispatchEvent listen
// on a disconnected node's own root only while the call runs, and remove the listener even if the
// call throws.
constexpr const char* downloadIntentScript = R"JS(
(function () {
  var handler = window.webkit.messageHandlers.tolvaneDownload;
  var clicked = function (event) {
    var path = event.composedPath();
    for (var i = 0; i < path.length; ++i) {
      var node = path[i];
      if (node.nodeType !== 1 || !node.matches("a[download]")) continue;
      if (typeof node.href !== "string" || !node.href) return;
      handler.postMessage(node.href);
      setTimeout(function () { handler.postMessage(null); }, 0);
      return;
    }
  };
  document.addEventListener("click", clicked, true);
  var heard = function (original) {
    return function () {
      var root = this instanceof Node && !this.isConnected ? this.getRootNode() : null;
      if (!root) return original.apply(this, arguments);
      root.addEventListener("click", clicked, true);
      try {
        return original.apply(this, arguments);
      } finally {
        root.removeEventListener("click", clicked, true);
      }
    };
  };
  HTMLElement.prototype.click = heard(HTMLElement.prototype.click);
  EventTarget.prototype.dispatchEvent = heard(EventTarget.prototype.dispatchEvent);
})();
)JS";

// webkit_web_view_get_uri gives null before anything has loaded; an empty string keeps the log and
// permission callers simple.
std::string viewURI(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

// Items are appended in the order of the entries, with their accelerators as given.
void appendEntries(GMenu* menu, const std::vector<desktop::MenuEntry>& entries) {
    for (const auto& e : entries) desktop::appendItem(menu, e.label, e.action, e.accel);
}

}  // namespace

// The caller owns the returned menu. Each submenu and section is unreferenced right after being
// appended, because the parent menu holds its own reference to it.
GMenu* shellMenubar(const ShellConfig& config, const std::filesystem::path& resources) {
    GMenu* menubar = g_menu_new();
    GMenu* appMenu = g_menu_new();
    // Sections stand for the separators between the items.
    const std::vector<desktop::MenuEntry> sections[] = {
        {{"About " + config.name, "app.about", ""}},
        {{"Hide " + config.name, "app.hide", "<Primary>h"}},
        {{"Quit " + config.name, "app.quit", "<Primary>q"}}};
    // Three one-item sections, so separators fall between About, Hide and Quit.
    for (const auto& section : sections) {
        GMenu* part = g_menu_new();
        appendEntries(part, section);
        g_menu_append_section(appMenu, nullptr, G_MENU_MODEL(part));
        g_object_unref(part);
    }
    desktop::appendSubmenu(menubar, config.name, G_MENU_MODEL(appMenu));
    g_object_unref(appMenu);
    // Edit comes before Window; Help is added last by the help controller.
    for (const auto& [title, entries] :
         {std::pair{"Edit", desktop::editMenu()}, std::pair{"Window", desktop::windowMenu()}}) {
        GMenu* submenu = g_menu_new();
        appendEntries(submenu, entries);
        desktop::appendSubmenu(menubar, title, G_MENU_MODEL(submenu));
        g_object_unref(submenu);
    }
    SuiteHelpController::install(menubar, config.name, config.helpID, nullptr, resources);
    return menubar;
}

// config_ is declared first, so it is already moved in before app_, core_ and downloads_ read it.
// When links are none, the argument handler is an empty function. downloads_ reads window_ through
// a lambda because the window does not exist yet at this point.
AppDelegate::AppDelegate(ShellConfig config)
    : config_(std::move(config)),
      app_(config_.appID,
           {[this] { applicationDidFinishLaunching(); },
            // A later start of the program brings the window forward.
            [this] { bringForward(); }, [this] { applicationWillTerminate(); },
            // Links arrive as arguments, of the first start or of a later one.
            config_.links == LinkKind::none
                ? std::function<void(std::vector<std::string>)>()
                : [this](std::vector<std::string> arguments) { commandLine(arguments); }},
           false),
      core_(ShellCore::create(config_, *this)),
      downloads_(config_, [this] { return window_; }) {}

// Pending timers are removed because their callbacks hold this. The context reference taken in
// makeWebView is released here.
AppDelegate::~AppDelegate() {
    cancelStartupTimer();
    cancelLoadTimer();
    if (context_) g_object_unref(context_);
}

int AppDelegate::run(int argc, char** argv) {
    return app_.run(argc, argv);
}

// The actions are added before the menu bar so its items resolve to them. The web view is made
// before the window, which embeds it. The core is told last, so that host calls such as loadPage
// find webView_ already set. Resources fall back to the executable's folder when no share folder
// exists.
void AppDelegate::applicationDidFinishLaunching() {
    SuiteAppearanceApp::install();
    addActions();
    GMenu* menubar = shellMenubar(config_, resourceFolder().value_or(files::executableFolder()));
    gtk_application_set_menubar(app_.gtk(), G_MENU_MODEL(menubar));
    g_object_unref(menubar);
    if (!config_.activityReason.empty())
        log::line("Activity begun: " + config_.activityReason);  // nothing to hold on Linux
    makeWebView();
    makeWindow();
    core_->launched();
}

// Empty arguments mean a plain start or restart of the program, which only brings the window
// forward.
void AppDelegate::commandLine(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        bringForward();
        return;
    }
    // Each argument is one URL text; links that are not the program's are skipped silently.
    core_->openLinks(arguments);
}

// Actions go into the application's action map, so the menu refers to them as "app.about",
// "app.hide" and "app.quit".
void AppDelegate::addActions() {
    auto* map = G_ACTION_MAP(app_.gtk());
    desktop::addAction(map, "about", [this] {
        gtk_show_about_dialog(window_, "program-name", config_.name.c_str(), "logo-icon-name",
                              config_.appID.c_str(), nullptr);
    });
    // There is no hiding a whole program on Linux: its windows are minimized instead.
    desktop::addAction(map, "hide", [this] {
        // Every window of the application is iconified, including rules windows, not only window_.
        for (GList* w = gtk_application_get_windows(app_.gtk()); w; w = w->next)
            gtk_window_iconify(GTK_WINDOW(w->data));
    });
    desktop::addAction(map, "quit", [this] { core_->quitRequested(); });
    // The page actions get the view through a getter, because webView_ is only made later, in
    // makeWebView.
    desktop::addPageActions(app_.gtk(), [this] { return webView_; });
    const char* quitKeys[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(app_.gtk(), "app.quit", quitKeys);
    const char* hideKeys[] = {"<Primary>h", nullptr};
    gtk_application_set_accels_for_action(app_.gtk(), "app.hide", hideKeys);
}

// The context's data and cache live under per-shell folders named by shortName. Every user script
// and message handler is added to the manager before the view is created with it.
void AppDelegate::makeWebView() {
    const auto name = config_.shortName;
    context_ = desktop::persistentWebContext(files::dataHome() / "Tolvane" / name / "webkit",
                                             files::cacheHome() / "Tolvane" / name / "webkit");
    downloads_.attach(context_);

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // WebKitGTK does not say which frame asks for the microphone: embedded frames may not.
    WebKitUserScript* guard = desktop::frameGuardScript({});
    webkit_user_content_manager_add_script(manager, guard);
    webkit_user_script_unref(guard);
    // The script is injected into all frames at document start, so the click listener and the
    // wrapped methods are in place before the page's own scripts run.
    WebKitUserScript* intent =
        webkit_user_script_new(downloadIntentScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, intent);
    webkit_user_script_unref(intent);
    // Registering the handler is what creates window.webkit.messageHandlers.tolvaneDownload, which
    // the script reads.
    webkit_user_content_manager_register_script_message_handler(manager, downloadIntentHandler);
    g_signal_connect(
        manager, (std::string("script-message-received::") + downloadIntentHandler).c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
            // A link's address, or anything else once its click is over.
            auto& intent = static_cast<AppDelegate*>(self)->downloadIntent_;
            JSCValue* value = webkit_javascript_result_get_js_value(result);
            // The null posted by the script's timeout is not a string, so it ends the intent here.
            if (!value || !jsc_value_is_string(value)) {
                intent.reset();
                return;
            }
            // jsc_value_to_string returns a newly allocated copy; it is copied into the optional
            // and then freed.
            gchar* href = jsc_value_to_string(value);
            intent = href;
            g_free(href);
        }),
        this);

    // Media may autoplay without a user gesture; media streams are enabled only for a shell that
    // has a microphone.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    if (config_.microphone) webkit_settings_set_enable_media_stream(settings, TRUE);
    // Must run before the view is built, since the settings are given to it as a construction
    // property.
    keepPageRunningInBackground(settings);
    // After construction the delegate drops its own references to settings and manager.
    webView_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings",
                                     settings, "user-content-manager", manager, nullptr));
    g_object_unref(settings);
    g_object_unref(manager);
    // A committed load ends the 60-second limit that loadPage set; a finished load is only logged.
    g_signal_connect(webView_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                         auto* me = static_cast<AppDelegate*>(self);
                         if (event == WEBKIT_LOAD_COMMITTED) me->cancelLoadTimer();
                         if (event == WEBKIT_LOAD_FINISHED)
                             log::line("Page loaded: " + viewURI(view));
                     }),
                     this);
    // decidePolicy handles every navigation decision itself and returns false only for responses,
    // which leaves them to WebKit.
    g_signal_connect(webView_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                         return static_cast<AppDelegate*>(self)->decidePolicy(decision, type);
                     }),
                     this);
    // Returning true means the dialog was handled; false lets WebKit show its own.
    g_signal_connect(
        webView_, "script-dialog",
        G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) -> gboolean {
            return static_cast<AppDelegate*>(self)->scriptDialog(dialog);
        }),
        this);
    // Every request is answered, either with a chosen file or with a cancel.
    g_signal_connect(webView_, "run-file-chooser",
                     G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request,
                                    gpointer self) -> gboolean {
                         return static_cast<AppDelegate*>(self)->chooseFiles(request);
                     }),
                     this);
    // Answered by the shared permission helper, using this shell's microphone rules.
    g_signal_connect(webView_, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request,
                                    gpointer self) -> gboolean {
                         return static_cast<AppDelegate*>(self)->permissionRequest(request);
                     }),
                     this);
}

// For each preference key, candidate identifiers are tried in order, and only the first one that
// WebKit lists is switched off. For example, with candidates {A, B} where only B is listed, B is
// disabled; if both are listed, only A is.
void AppDelegate::keepPageRunningInBackground(WebKitSettings* settings) {
    if (config_.backgroundPreferences.empty()) return;
    // The list is a new reference; it is released after the loop.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (const auto& key : config_.backgroundPreferences) {
        // A feature this WebKit does not list is skipped without a word.
        bool done = false;
        for (const auto& id : featureCandidates(key)) {
            // Once a candidate has matched, the loops for the later candidates run zero times.
            for (gsize i = 0; i < webkit_feature_list_get_length(features) && !done; ++i) {
                WebKitFeature* feature = webkit_feature_list_get(features, i);
                if (id != webkit_feature_get_identifier(feature)) continue;
                webkit_settings_set_feature_enabled(settings, feature, FALSE);
                done = true;
            }
        }
    }
    webkit_feature_list_unref(features);
}

// The last field starts false, meaning the width and height are the whole window's size.
void AppDelegate::makeWindow() {
    desktop::WindowSettings settings{config_.name,      contentSize.width,  contentSize.height,
                                     minimumSize.width, minimumSize.height, false};
    // A kept size is the whole window's, as it was saved; at first start the size is the
    // page's own, and the menu bar comes on top of it.
    if (const auto saved =
            desktop::savedWindowSize(config_.helpID, config_.autosaveName, minimumSize)) {
        settings.width = saved->width;
        settings.height = saved->height;
    } else {
        // No kept size: the default size is applied to the page, and the menu bar is added on top
        // of it.
        settings.contentSize = true;
    }
    // webView_ must already exist, because the window takes it as its child.
    window_ = desktop::makeWindow(app_.gtk(), settings, GTK_WIDGET(webView_));
    // Returning TRUE stops GTK from destroying the window; windowClosing decides between quitting
    // and hiding.
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<AppDelegate*>(self)->windowClosing();
                         return TRUE;
                     }),
                     this);
    // Connected before presenting the window; window_ is already in the application's list, so it
    // gets a hide handler too.
    if (config_.closeHides) quitWhenNothingShows();
    desktop::present(window_);
}

// In a closeHides shell, hiding the window leads to onWindowHidden, which quits once no window is
// visible.
void AppDelegate::windowClosing() {
    if (!config_.closeHides) {
        // Closing asks to quit; the window itself stays (the page may keep it open).
        core_->quitRequested();
        return;
    }
    gtk_widget_hide(GTK_WIDGET(window_));
}

// Windows that already exist get a handler now; later ones get it through window-added.
void AppDelegate::quitWhenNothingShows() {
    // The voice shell ends once none of its windows shows (a hidden window still counts for
    // GTK): each window's hiding is checked.
    for (GList* w = gtk_application_get_windows(app_.gtk()); w; w = w->next)
        g_signal_connect(w->data, "hide", G_CALLBACK(onWindowHidden), this);
    g_signal_connect(app_.gtk(), "window-added",
                     G_CALLBACK(+[](GtkApplication*, GtkWindow* window, gpointer self) {
                         g_signal_connect(window, "hide", G_CALLBACK(onWindowHidden), self);
                     }),
                     this);
}

// Quits only when no window is visible. For example, if window_ and a rules window are both open,
// hiding window_ leaves the rules window visible, so the program keeps running.
void AppDelegate::onWindowHidden(GtkWidget*, gpointer self) {
    auto* delegate = static_cast<AppDelegate*>(self);
    for (GList* w = gtk_application_get_windows(delegate->app_.gtk()); w; w = w->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(w->data))) return;
    }
    delegate->terminate();
}

// Does nothing when called before makeWindow, such as a restart that arrives during launch.
void AppDelegate::bringForward() {
    if (window_) desktop::present(window_);
}

// The size is read while the window still exists. Downloads are abandoned after the core has been
// told the program is ending.
void AppDelegate::applicationWillTerminate() {
    if (window_) {
        int width = 0, height = 0;
        gtk_window_get_size(window_, &width, &height);
        desktop::saveWindowSize(config_.helpID, config_.autosaveName, {width, height});
    }
    core_->willTerminate();
    // A download still running would leave its hidden file behind.
    downloads_.abandonAll();
    log::line(config_.name + " ended");
}

// The completion is passed on unchanged, together with a new GlibMainQueue for each acquire.
void AppDelegate::acquireGate(LocalServiceStartupGate::Completion completion) {
    LocalServiceStartupGate::acquire(std::move(completion),
                                     std::make_shared<desktop::GlibMainQueue>());
}

// Resolves <executable folder>/../share/<resourceName>, for example /opt/t/bin to
// /opt/t/share/<resourceName>. The error_code overload turns a failing check into nullopt instead
// of an exception. This is also called on every navigation decision.
std::optional<std::filesystem::path> AppDelegate::resourceFolder() {
    const auto folder =
        (files::executableFolder() / ".." / "share" / config_.resourceName).lexically_normal();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

// A launcher, when one is set, is looked up beside the executable; otherwise the executable itself
// is used.
std::filesystem::path AppDelegate::ownExecutable() {
    if (!config_.launcher.empty()) return files::executableFolder() / config_.launcher;
    return files::executablePath();
}

// Returns the start error text, or nothing on success. A successful start replaces any previous
// backend_.
std::optional<std::string> AppDelegate::launchRuntime(const RuntimeLaunch& launch,
                                                      RuntimeHandlers handlers) {
    auto started = RuntimeProcess::start(launch, std::move(handlers));
    if (auto* error = std::get_if<std::string>(&started)) return *error;
    backend_ = std::get<std::unique_ptr<RuntimeProcess>>(std::move(started));
    return std::nullopt;
}

// Cancelling first keeps at most one startup timer pending. For example, 30 seconds becomes 30000
// ms. g_timeout_add measures time on GLib's monotonic clock.
void AppDelegate::armStartupTimer(int seconds) {
    cancelStartupTimer();
    // Measured on the monotonic clock from the runtime's start.
    startupTimer_ = g_timeout_add(
        static_cast<guint>(seconds) * 1000,
        [](gpointer self) -> gboolean {
            auto* me = static_cast<AppDelegate*>(self);
            // Cleared before the core runs, so a cancel or re-arm from inside startupTimerFired
            // neither removes this ending source nor has its new id overwritten.
            me->startupTimer_ = 0;
            me->core_->startupTimerFired();
            return G_SOURCE_REMOVE;
        },
        this);
}

// Does nothing when no timer is pending, which is why the destructor can call it unconditionally.
void AppDelegate::cancelStartupTimer() {
    if (startupTimer_) g_source_remove(startupTimer_);
    startupTimer_ = 0;
}

// Each load restarts the 60-second limit. If no load-changed COMMITTED arrives within 60 seconds,
// the callback stops loading and logs it.
void AppDelegate::loadPage(const std::string& url) {
    cancelLoadTimer();
    webkit_web_view_load_uri(webView_, url.c_str());
    loadTimer_ = g_timeout_add_seconds(
        loadTimeoutSeconds,
        [](gpointer self) -> gboolean {
            auto* me = static_cast<AppDelegate*>(self);
            me->loadTimer_ = 0;
            log::line("Page load stopped after " + std::to_string(loadTimeoutSeconds) + " s");
            webkit_web_view_stop_loading(me->webView_);
            return G_SOURCE_REMOVE;
        },
        this);
}

void AppDelegate::cancelLoadTimer() {
    if (loadTimer_) g_source_remove(loadTimer_);
    loadTimer_ = 0;
}

// Returns the index that desktop::showAlert gives for the chosen button; the alert is attached to
// window_.
int AppDelegate::showAlert(const desktop::AlertText& alert) {
    return desktop::showAlert(alert, window_);
}

// The callback is moved to the heap and passed as user data. The completion takes it back into a
// unique_ptr, so it is freed exactly once, after it has run.
void AppDelegate::evaluateScript(const std::string& script,
                                 std::function<void(desktop::ScriptValue)> done) {
    webkit_web_view_evaluate_javascript(
        webView_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(desktop::ScriptValue)>> done(
                static_cast<std::function<void(desktop::ScriptValue)>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            // An error counts as no answer.
            desktop::ScriptValue read =
                value ? desktop::readScriptValue(value) : desktop::ScriptValue{};
            // The value is released only after it has been read into a ScriptValue.
            if (value) g_object_unref(value);
            g_clear_error(&error);
            (*done)(read);
        },
        new std::function<void(desktop::ScriptValue)>(std::move(done)));
}

// For every navigation decision, this applies the policy's outcome and then performs any side
// effects: opening in the browser, opening with the default application, or opening a rules
// window. It always returns true for navigation decisions.
bool AppDelegate::decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Responses are left to WebKit: one it cannot show becomes a download.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    NavigationAction asked;
    if (uri) asked.url = uri;
    asked.download = uri && downloadIntent_ == uri;
    downloadIntent_.reset();
    // New-window actions come as a different decision type, so they have no target frame.
    asked.hasTargetFrame = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
    asked.linkActivated =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    const auto outcome = decideNavigation(config_, asked, resourceFolder());
    switch (outcome.decision) {
        case NavigationDecision::allow:
            webkit_policy_decision_use(decision);
            break;
        case NavigationDecision::download:
            log::line("Download: " + *asked.url);
            webkit_policy_decision_download(decision);
            break;
        case NavigationDecision::cancel:
            webkit_policy_decision_ignore(decision);
            break;
    }
    if (outcome.openInBrowser) {
        log::line("Opened in the browser: " + *outcome.openInBrowser);
        desktop::openURI(*outcome.openInBrowser);
    }
    if (outcome.openWithDefaultApplication) {
        // g_filename_to_uri returns null for a relative path; then nothing is opened, and
        // g_free(nullptr) does nothing.
        gchar* file =
            g_filename_to_uri(outcome.openWithDefaultApplication->c_str(), nullptr, nullptr);
        if (file) {
            log::line(std::string("Opened with the default program: ") + file);
            desktop::openURI(file);
        }
        g_free(file);
    }
    if (outcome.openRules)
        rulesWindows_.open(outcome.openRules->file, outcome.openRules->title,
                           outcome.openRules->page);
    return true;
}

// Before-unload is checked first, so it is confirmed even when page dialogs are off. Prompts fall
// through to WebKit. Any other dialog gets Continue and Cancel, where index 0 confirms.
bool AppDelegate::scriptDialog(WebKitScriptDialog* dialog) {
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    // Leaving the page is never held up by it.
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        return true;
    }
    if (!config_.pageDialogs) {
        // The voice page's dialogs show nothing: an alert returns, a confirm answers false.
        if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
            webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        return true;
    }
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) return false;  // WebKit's own dialog
    const std::string message = webkit_script_dialog_get_message(dialog);
    if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
        desktop::showAlert({message, "", {"OK"}, false}, window_);
        return true;
    }
    // For example, choosing Continue gives 0 and confirms; choosing Cancel gives 1 and declines.
    const int chosen = desktop::showAlert({message, "", {"Continue", "Cancel"}, false, 0}, window_);
    webkit_script_dialog_confirm_set_confirmed(dialog, chosen == 0);
    return true;
}

// Shells with no image types cancel every request. Otherwise a modal chooser is shown and one
// local file, or a cancel, is returned.
bool AppDelegate::chooseFiles(WebKitFileChooserRequest* request) {
    if (config_.imageTypes == ImageTypes::none) {
        webkit_file_chooser_request_cancel(request);
        return true;
    }
    GtkWidget* chooser =
        gtk_file_chooser_dialog_new("Open", window_, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    // One file, whatever the page asked for, of the program's image types.
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    GtkFileFilter* filter = gtk_file_filter_new();
    if (config_.imageTypes == ImageTypes::pngJpegWebp) {
        gtk_file_filter_set_name(filter, "PNG, JPEG and WebP images");
        for (const char* type : {"image/png", "image/jpeg", "image/webp"})
            gtk_file_filter_add_mime_type(filter, type);
        for (const char* pattern : {"*.png", "*.jpg", "*.jpeg", "*.webp"})
            gtk_file_filter_add_pattern(filter, pattern);
    } else {
        gtk_file_filter_set_name(filter, "Images");
        gtk_file_filter_add_mime_type(filter, "image/*");
        gtk_file_filter_add_pixbuf_formats(filter);
    }
    gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), filter);
    log::line("Open chooser");
    // gtk_dialog_run blocks in a nested main loop until the user answers.
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        // gtk_file_chooser_get_filename gives null when the choice has no local path; the request
        // is then cancelled.
        gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        const gchar* files[] = {file, nullptr};
        if (file)
            webkit_file_chooser_request_select_files(request, files);
        else
            webkit_file_chooser_request_cancel(request);
        g_free(file);
    } else {
        webkit_file_chooser_request_cancel(request);
    }
    gtk_widget_destroy(chooser);
    return true;
}

bool AppDelegate::permissionRequest(WebKitPermissionRequest* request) {
    // WebKitGTK does not name the requesting frame: the page's address stands for it, and the
    // frame guard keeps embedded frames from asking.
    const std::string page = viewURI(webView_);
    // The predicate decides from the configuration, the page's address and whether audio or video
    // is asked for; microphoneAlert supplies the text shown to the user.
    return desktop::answerPermissionRequest(
        request,
        [&](bool audio, bool video) { return microphoneMayAsk(config_, page, audio, video); },
        microphoneAlert(config_));
}

void AppDelegate::terminate() {
    app_.quit();
}

// These three do nothing until launchRuntime has succeeded.
void AppDelegate::stopReading() {
    if (backend_) backend_->stopReading();
}

void AppDelegate::closeRuntimeInput() {
    if (backend_) backend_->closeInput();
}

void AppDelegate::signalRuntime() {
    if (backend_) backend_->signalTerminate();
}

}  // namespace tolvane::shells
