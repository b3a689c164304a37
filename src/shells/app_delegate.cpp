#include "shells/app_delegate.hpp"

#include "core/files.hpp"
#include "core/log.hpp"
#include "desktop/alert.hpp"
#include "desktop/glib_main_queue.hpp"
#include "desktop/menu_entries.hpp"
#include "desktop/menus.hpp"
#include "desktop/page_actions.hpp"
#include "desktop/web_context.hpp"
#include "desktop/window_size.hpp"
#include "desktop/windows.hpp"
#include "suite/suite_appearance_app.hpp"
#include "suite/suite_help_controller.hpp"

namespace tolvane::shells {

namespace {

constexpr desktop::WindowSize contentSize{1200, 860};
constexpr desktop::WindowSize minimumSize{760, 600};
// WebKitGTK has no time-out of its own for a request.
constexpr guint loadTimeoutSeconds = 60;

void appendEntries(GMenu* menu, const std::vector<desktop::MenuEntry>& entries) {
    for (const auto& e : entries) desktop::appendItem(menu, e.label, e.action, e.accel);
}

}  // namespace

GMenu* shellMenubar(const ShellConfig& config, const std::filesystem::path& resources) {
    GMenu* menubar = g_menu_new();
    GMenu* appMenu = g_menu_new();
    // Sections stand for the separators between the items.
    const std::vector<desktop::MenuEntry> sections[] = {
        {{"About " + config.name, "app.about", ""}},
        {{"Hide " + config.name, "app.hide", "<Primary>h"}},
        {{"Quit " + config.name, "app.quit", "<Primary>q"}}};
    for (const auto& section : sections) {
        GMenu* part = g_menu_new();
        appendEntries(part, section);
        g_menu_append_section(appMenu, nullptr, G_MENU_MODEL(part));
        g_object_unref(part);
    }
    desktop::appendSubmenu(menubar, config.name, G_MENU_MODEL(appMenu));
    g_object_unref(appMenu);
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

AppDelegate::AppDelegate(ShellConfig config)
    : config_(std::move(config)),
      app_(config_.appID,
           {[this] { applicationDidFinishLaunching(); },
            // A later start of the program brings the window forward.
            [this] { bringForward(); }, [this] { applicationWillTerminate(); }},
           false),
      core_(ShellCore::create(config_, *this)) {}

AppDelegate::~AppDelegate() {
    cancelStartupTimer();
    cancelLoadTimer();
    if (context_) g_object_unref(context_);
}

int AppDelegate::run(int argc, char** argv) {
    return app_.run(argc, argv);
}

void AppDelegate::applicationDidFinishLaunching() {
    SuiteAppearanceApp::install();
    addActions();
    GMenu* menubar = shellMenubar(config_, resourceFolder().value_or(files::executableFolder()));
    gtk_application_set_menubar(app_.gtk(), G_MENU_MODEL(menubar));
    g_object_unref(menubar);
    makeWebView();
    makeWindow();
    core_->launched();
}

void AppDelegate::addActions() {
    auto* map = G_ACTION_MAP(app_.gtk());
    desktop::addAction(map, "about", [this] {
        gtk_show_about_dialog(window_, "program-name", config_.name.c_str(), "logo-icon-name",
                              config_.appID.c_str(), nullptr);
    });
    // There is no hiding a whole program on Linux: its windows are minimized instead.
    desktop::addAction(map, "hide", [this] {
        for (GList* w = gtk_application_get_windows(app_.gtk()); w; w = w->next)
            gtk_window_iconify(GTK_WINDOW(w->data));
    });
    desktop::addAction(map, "quit", [this] { requestQuit(); });
    desktop::addPageActions(app_.gtk(), [this] { return webView_; });
    const char* quitKeys[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(app_.gtk(), "app.quit", quitKeys);
    const char* hideKeys[] = {"<Primary>h", nullptr};
    gtk_application_set_accels_for_action(app_.gtk(), "app.hide", hideKeys);
}

void AppDelegate::makeWebView() {
    const auto name = config_.shortName;
    context_ = desktop::persistentWebContext(files::dataHome() / "Tolvane" / name / "webkit",
                                             files::cacheHome() / "Tolvane" / name / "webkit");
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webView_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(webView_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                         auto* me = static_cast<AppDelegate*>(self);
                         if (event == WEBKIT_LOAD_COMMITTED) me->cancelLoadTimer();
                         if (event == WEBKIT_LOAD_FINISHED) {
                             const char* uri = webkit_web_view_get_uri(view);
                             log::line(std::string("Page loaded: ") + (uri ? uri : ""));
                         }
                     }),
                     this);
}

void AppDelegate::makeWindow() {
    desktop::WindowSettings settings{config_.name,      contentSize.width,  contentSize.height,
                                     minimumSize.width, minimumSize.height, false};
    if (const auto saved =
            desktop::savedWindowSize(config_.helpID, config_.autosaveName, minimumSize)) {
        settings.width = saved->width;
        settings.height = saved->height;
    }
    window_ = desktop::makeWindow(app_.gtk(), settings, GTK_WIDGET(webView_));
    // Closing the window asks to quit; the window itself stays.
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<AppDelegate*>(self)->requestQuit();
                         return TRUE;
                     }),
                     this);
    desktop::present(window_);
}

void AppDelegate::bringForward() {
    if (window_) desktop::present(window_);
}

void AppDelegate::requestQuit() {
    app_.quit();
}

void AppDelegate::applicationWillTerminate() {
    if (window_) {
        int width = 0, height = 0;
        gtk_window_get_size(window_, &width, &height);
        desktop::saveWindowSize(config_.helpID, config_.autosaveName, {width, height});
    }
    core_->willTerminate();
    log::line(config_.name + " ended");
}

void AppDelegate::acquireGate(LocalServiceStartupGate::Completion completion) {
    LocalServiceStartupGate::acquire(std::move(completion),
                                     std::make_shared<desktop::GlibMainQueue>());
}

std::optional<std::filesystem::path> AppDelegate::resourceFolder() {
    const auto folder =
        (files::executableFolder() / ".." / "share" / config_.resourceName).lexically_normal();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

std::filesystem::path AppDelegate::ownExecutable() {
    return files::executablePath();
}

std::optional<std::string> AppDelegate::launchRuntime(const RuntimeLaunch& launch,
                                                      RuntimeHandlers handlers) {
    auto started = RuntimeProcess::start(launch, std::move(handlers));
    if (auto* error = std::get_if<std::string>(&started)) return *error;
    backend_ = std::get<std::unique_ptr<RuntimeProcess>>(std::move(started));
    return std::nullopt;
}

void AppDelegate::armStartupTimer(int seconds) {
    cancelStartupTimer();
    // Measured on the monotonic clock from the runtime's start.
    startupTimer_ = g_timeout_add(
        static_cast<guint>(seconds) * 1000,
        [](gpointer self) -> gboolean {
            auto* me = static_cast<AppDelegate*>(self);
            me->startupTimer_ = 0;
            me->core_->startupTimerFired();
            return G_SOURCE_REMOVE;
        },
        this);
}

void AppDelegate::cancelStartupTimer() {
    if (startupTimer_) g_source_remove(startupTimer_);
    startupTimer_ = 0;
}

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

void AppDelegate::showFatalAlert(const desktop::AlertText& alert) {
    desktop::showAlert(alert, window_);
}

void AppDelegate::terminate() {
    app_.quit();
}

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
