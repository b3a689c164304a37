/*
 * Builds the GTK side of the suite help on top of SuiteHelp. install() replaces the process-wide
 * controller kept by current() and appends a Help submenu from SuiteHelp::menuItems. It also
 * registers application actions that look up installed() each time they fire, so they reach
 * whichever controller was installed last. showGuide either runs the app's own help callback or
 * builds a single guide window on first use, whose text view is filled by renderGuideInto from
 * SuiteHelp::renderGuide. The Settings button and the open-settings-help action follow
 * settingsApplicationURL, checked whenever a window turns active and before the guide is shown.
 */
#include "suite/suite_help_controller.hpp"

#include "core/log.hpp"
#include "desktop/menus.hpp"
#include "desktop/window_size.hpp"
#include "desktop/workspace.hpp"

namespace tolvane {

namespace {

// A function-local static, so the slot exists on first use and outlives every install(); reset()
// there destroys the previous controller.
std::unique_ptr<SuiteHelpController>& current() {
    static std::unique_ptr<SuiteHelpController> instance;
    return instance;
}

// The group name under which the guide window's size is saved and loaded for each appID.
constexpr const char* windowGroup = "TolvaneHelpWindow";

// Null when there is no default application, or the name is missing or not a GSimpleAction.
// refreshSettingsButton relies on that null to skip the action when install() never added it,
// which is the case for an app with its own help.
GSimpleAction* appAction(std::string_view name) {
    GApplication* app = g_application_get_default();
    if (!app) return nullptr;
    GAction* action = g_action_map_lookup_action(G_ACTION_MAP(app), std::string(name).c_str());
    return action && G_IS_SIMPLE_ACTION(action) ? G_SIMPLE_ACTION(action) : nullptr;
}

// Paragraph and any value not listed fall through to "paragraph", so such a block gets the
// paragraph look.
const char* tagName(GuideStyle style) {
    switch (style) {
        case GuideStyle::heading1:
            return "heading1";
        case GuideStyle::heading2:
            return "heading2";
        case GuideStyle::heading3:
            return "heading3";
        case GuideStyle::list:
            return "list";
        case GuideStyle::paragraph:
            break;
    }
    return "paragraph";
}

}  // namespace

void renderGuideInto(GtkTextBuffer* buffer, const std::vector<GuideBlock>& blocks) {
    GtkTextTagTable* table = gtk_text_buffer_get_tag_table(buffer);
    for (auto style : {GuideStyle::paragraph, GuideStyle::heading1, GuideStyle::heading2,
                       GuideStyle::heading3, GuideStyle::list}) {
        // gtk_text_buffer_create_tag requires that no tag of that name is already in the table, so
        // a second call on the same buffer reuses the tags made the first time.
        if (gtk_text_tag_table_lookup(table, tagName(style))) continue;
        const auto m = guideStyleMetrics(style);
        PangoFontDescription* font = pango_font_description_new();
        // The metrics are pixels and the absolute size is in device units times PANGO_SCALE; a
        // fontSize of 14 becomes 14 * 1024.
        pango_font_description_set_absolute_size(font, m.fontSize * PANGO_SCALE);
        if (m.bold) pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
        GtkTextTag* tag = gtk_text_buffer_create_tag(
            buffer, tagName(style), "font-desc", font, "pixels-above-lines", m.spaceBefore,
            "pixels-below-lines", m.spaceAfter, "pixels-inside-wrap", m.lineSpacing, nullptr);
        pango_font_description_free(font);
        // The tag's left-margin replaces the view's own 24-pixel margin, hence 24 is added back.
        // With headIndent 18, wrapped lines start at 42 and the negative indent pulls the first
        // line back to 24. TRUE makes the single left tab stop count in pixels.
        if (m.headIndent > 0) {
            PangoTabArray* tabs =
                pango_tab_array_new_with_positions(1, TRUE, PANGO_TAB_LEFT, m.headIndent);
            g_object_set(tag, "left-margin", 24 + m.headIndent, "indent", -m.headIndent, "tabs",
                         tabs, nullptr);
            pango_tab_array_free(tabs);
        }
    }
    // Bold is its own tag so that a bold run keeps its block's style tag as well; it is also
    // created only once per buffer.
    if (!gtk_text_tag_table_lookup(table, "bold"))
        gtk_text_buffer_create_tag(buffer, "bold", "weight", PANGO_WEIGHT_BOLD, nullptr);

    GtkTextIter end;
    for (const auto& block : blocks) {
        for (const auto& run : block.runs) {
            gtk_text_buffer_get_end_iter(buffer, &end);
            // The tag list ends at the first null, so a plain run passes nullptr in place of
            // "bold" and carries only its block's tag.
            gtk_text_buffer_insert_with_tags_by_name(
                buffer, &end, run.text.c_str(), static_cast<int>(run.text.size()),
                tagName(block.style), run.bold ? "bold" : nullptr, nullptr);
        }
        // Each block ends with a newline carrying the block's tag, so the space above and below
        // applies per block and a block with no runs still yields an empty line.
        gtk_text_buffer_get_end_iter(buffer, &end);
        gtk_text_buffer_insert_with_tags_by_name(buffer, &end, "\n", 1, tagName(block.style),
                                                 nullptr);
    }
}

// Private: only install() creates controllers, which keeps one per process in current().
SuiteHelpController::SuiteHelpController(std::string appName, std::string appID,
                                         std::function<void()> ownHelp,
                                         std::filesystem::path resourceFolder)
    : appName_(std::move(appName)),
      appID_(std::move(appID)),
      showOwnHelp_(std::move(ownHelp)),
      resourceFolder_(std::move(resourceFolder)) {}

// The guide window lives as long as the process; only a new install() takes it down.
SuiteHelpController::~SuiteHelpController() = default;

// Null until the first install().
SuiteHelpController* SuiteHelpController::installed() {
    return current().get();
}

GMenu* SuiteHelpController::install(GMenu* menu, const std::string& appName,
                                    const std::string& appID, std::function<void()> showOwnHelp,
                                    std::filesystem::path resourceFolder) {
    // Read before showOwnHelp is moved into the new controller.
    const bool ownHelp = static_cast<bool>(showOwnHelp);
    // The old window's delete-event and notify::is-active handlers carry the old controller's
    // this, so the window is destroyed before reset() frees that controller.
    if (current() && current()->window_) gtk_widget_destroy(GTK_WIDGET(current()->window_));
    current().reset(
        new SuiteHelpController(appName, appID, std::move(showOwnHelp), std::move(resourceFolder)));

    GMenu* help = g_menu_new();
    GApplication* app = g_application_get_default();
    for (const auto& item : SuiteHelp::menuItems(appName, ownHelp)) {
        // The menu item shows only the first accelerator; all of them are registered on the
        // GtkApplication below.
        desktop::appendItem(help, item.label, "app." + item.action,
                            item.accels.empty() ? "" : item.accels.front());
        if (app && GTK_IS_APPLICATION(app) && !item.accels.empty()) {
            // GTK wants a null-terminated array; the pointers point into item.accels, which
            // outlives the call.
            std::vector<const char*> accels;
            for (const auto& a : item.accels) accels.push_back(a.c_str());
            accels.push_back(nullptr);
            gtk_application_set_accels_for_action(GTK_APPLICATION(app),
                                                  ("app." + item.action).c_str(), accels.data());
        }
    }
    if (app) {
        // The actions find whichever controller is installed when they run.
        desktop::addAction(G_ACTION_MAP(app), std::string(SuiteHelp::showGuideAction), [] {
            if (auto* c = installed()) c->showGuide();
        });
        if (!ownHelp) {
            auto* action = desktop::addAction(G_ACTION_MAP(app),
                                              std::string(SuiteHelp::openSettingsHelpAction), [] {
                                                  if (auto* c = installed()) c->openSettingsHelp();
                                              });
            // Starts out enabled only if the Settings desktop entry is found at install time.
            g_simple_action_set_enabled(action, settingsApplicationURL().has_value());
        }
        if (GTK_IS_APPLICATION(app)) {
            // Menus of the model have no validation step: keep the item's state fresh each
            // time one of our windows becomes active.
            g_signal_connect(
                app, "window-added", G_CALLBACK(+[](GtkApplication*, GtkWindow* window, gpointer) {
                    // Hooks every window added after install(), the guide window included; windows
                    // that already existed are not covered.
                    g_signal_connect(window, "notify::is-active",
                                     G_CALLBACK(+[](GtkWindow* w, GParamSpec*, gpointer) {
                                         if (!gtk_window_is_active(w)) return;
                                         if (auto* c = installed()) c->refreshSettingsButton();
                                     }),
                                     nullptr);
                }),
                nullptr);
        }
    }
    desktop::appendSubmenu(menu, "Help", G_MENU_MODEL(help));
    g_object_unref(help);  // the parent menu holds it
    return help;
}

// The desktop entry's path for settingsBundleID, or nothing when desktopEntryPath finds none.
std::optional<std::string> SuiteHelpController::settingsApplicationURL() {
    return desktop::desktopEntryPath(std::string(SuiteHelp::settingsBundleID));
}

// Puts the real desktop calls into SettingsAccess, so the live program makes the same decision in
// SuiteHelp::openSettingsHelp that the tests drive with fakes. The launch passes the help URL as
// the entry's single argument.
SettingsAccess SuiteHelpController::settingsAccess() {
    return {settingsApplicationURL,
            [](const std::string& url) {
                return desktop::launchDesktopEntry(std::string(SuiteHelp::settingsBundleID), {url});
            },
            desktop::beep};
}

void SuiteHelpController::openSettingsHelp(const std::string& appID) {
    // The bool from SuiteHelp is not used; a failure is only heard as the beep.
    SuiteHelp::openSettingsHelp(appID, settingsAccess());
}

// The action is updated even before any window exists; the button only once makeWindow has built
// it.
void SuiteHelpController::refreshSettingsButton() {
    const bool present = settingsApplicationURL().has_value();
    if (auto* action = appAction(SuiteHelp::openSettingsHelpAction))
        g_simple_action_set_enabled(action, present);
    if (!settingsButton_) return;
    gtk_widget_set_sensitive(settingsButton_, present);
    // A null tooltip removes the note when Settings is present.
    gtk_widget_set_tooltip_text(
        settingsButton_, present ? nullptr : std::string(SuiteHelp::notInstalledTip).c_str());
}

void SuiteHelpController::showGuide() {
    // An app with its own help never builds the guide window.
    if (showOwnHelp_) {
        showOwnHelp_();
        return;
    }
    // Built once and then reused: closing only hides it.
    if (!window_) window_ = makeWindow();
    refreshSettingsButton();
    gtk_widget_show_all(GTK_WIDGET(window_));
    // Brings forward a window that is minimized or was hidden by closing.
    gtk_window_deiconify(window_);
    gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
}

GtkWindow* SuiteHelpController::makeWindow() {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), SuiteHelp::windowTitle(appName_).c_str());
    // The size is remembered across launches; the window is centred again each time.
    const auto size = desktop::savedWindowSize(appID_, windowGroup, {420, 360})
                          .value_or(desktop::WindowSize{660, 720});
    gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_size_request(box, 420, 360);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_NONE);
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroll), TRUE);
    gtk_widget_set_vexpand(scroll, TRUE);

    GtkWidget* textView = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(textView), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(textView), FALSE);
    // Breaks inside a word when the word alone is wider than the view.
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(textView), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(textView), 24);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(textView), 24);
    gtk_text_view_set_top_margin(GTK_TEXT_VIEW(textView), 20);
    gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(textView), 20);
    atk_object_set_name(gtk_widget_get_accessible(textView), (appName_ + " guide").c_str());
    // The guide file is read only here, so later edits to it show only in a window built after a
    // new install().
    renderGuideInto(gtk_text_view_get_buffer(GTK_TEXT_VIEW(textView)),
                    SuiteHelp::renderGuide(SuiteHelp::guideText(appName_, resourceFolder_)));
    gtk_container_add(GTK_CONTAINER(scroll), textView);

    GtkWidget* button =
        gtk_button_new_with_label(std::string(SuiteHelp::settingsItemTitle).c_str());
    gtk_widget_set_halign(button, GTK_ALIGN_END);
    gtk_widget_set_margin_top(button, 12);
    gtk_widget_set_margin_end(button, 20);
    gtk_widget_set_margin_bottom(button, 14);
    // Goes through installed() instead of capturing this.
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) {
                         if (auto* c = installed()) c->openSettingsHelp();
                     }),
                     nullptr);
    // Kept so refreshSettingsButton can update it.
    settingsButton_ = button;

    gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    // Returning TRUE from hide-on-delete keeps the window alive, so window_ stays valid for
    // showGuide. The size is saved before the hide.
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<SuiteHelpController*>(self)->saveSize();
                         return gtk_widget_hide_on_delete(w);
                     }),
                     this);
    g_signal_connect(window, "notify::is-active",
                     G_CALLBACK(+[](GtkWindow* w, GParamSpec*, gpointer self) {
                         if (gtk_window_is_active(w))
                             static_cast<SuiteHelpController*>(self)->refreshSettingsButton();
                     }),
                     this);
    // Registering the window makes the window-added handler connected in install() hook it too.
    if (GApplication* app = g_application_get_default(); app && GTK_IS_APPLICATION(app))
        gtk_application_add_window(GTK_APPLICATION(app), GTK_WINDOW(window));
    return GTK_WINDOW(window);
}

void SuiteHelpController::saveSize() {
    // Nothing to save before the window exists.
    if (!window_) return;
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    desktop::saveWindowSize(appID_, windowGroup, {width, height});
}

}  // namespace tolvane
