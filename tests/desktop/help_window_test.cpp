// The help menu, the guide window and the appearance on a real (virtual) display.
#include <gtest/gtest.h>
// After gtest: X11's headers define None.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/files.hpp"
#include "desktop/menus.hpp"
#include "suite/suite_appearance_app.hpp"
#include "suite/suite_help_controller.hpp"
#include "support/test_env.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Runs the main loop until `done` or the deadline; true when `done` held.
bool spinUntil(const std::function<bool()>& done, int seconds = 20) {
    // Deadline in microseconds on the monotonic clock: with the default of 20 seconds it lies
    // 20,000,000 µs ahead, so a condition that never holds returns false instead of hanging the
    // test.
    const auto deadline = g_get_monotonic_time() + seconds * G_TIME_SPAN_SECOND;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) return false;
        // A non-blocking iteration handles whatever is pending and returns at once, so the
        // deadline is checked again even when no events arrive; the 2 ms sleep keeps the loop from
        // spinning the CPU.
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    return true;
}

// Keeps the main loop turning for a fixed time, e.g. 300 ms becomes 300,000 µs; the predicate
// turns true once that time has passed, well within spinUntil's 20-second deadline for the waits
// used here.
void spinFor(int millis) {
    const auto until = g_get_monotonic_time() + millis * 1000;
    spinUntil([&] { return g_get_monotonic_time() > until; });
}

// Returns an empty string while the file does not exist, since nothing is copied from an unopened
// stream; the launch check polls on that.
std::string readAll(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Saves the whole virtual screen next to the test output.
bool screenshot(const std::string& name) {
    // Captures the root window with the `import` command into the test output folder; true only if
    // the command could be started, exited with status 0 and the file-size check passes.
    fs::create_directories(TOLVANE_TEST_OUTPUT);
    const std::string file = std::string(TOLVANE_TEST_OUTPUT) + "/" + name;
    std::string command = "import -window root " + file;
    int status = -1;
    if (!g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr))
        return false;
    std::error_code ec;
    return status == 0 && fs::file_size(file, ec) > 0;
}

class DisplayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without a display gtk_init_check fails and the test is skipped, leaving app_ null for
        // TearDown.
        if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
        // NON_UNIQUE registration needs no name ownership, so each test can register its own
        // application; making it the default lets code that asks for the default application reach
        // this one and its action map.
        app_ = gtk_application_new("com.tolvane.displaytest", G_APPLICATION_NON_UNIQUE);
        ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, nullptr));
        g_application_set_default(G_APPLICATION(app_));
    }
    void TearDown() override {
        if (app_) g_object_unref(app_);
    }
    GAction* action(const char* name) {
        return g_action_map_lookup_action(G_ACTION_MAP(app_), name);
    }
    // Installs the help menu and its actions into a fresh menu, opens the guide through the
    // show-guide action and waits until the window is mapped, plus 300 ms for it to draw; returns
    // null when no controller or window came of it.
    GtkWindow* showFraymarkGuide() {
        menubar_ = g_menu_new();
        SuiteHelpController::install(menubar_, "Tolvane Fraymark", "fraymark", nullptr,
                                     TOLVANE_FIXTURE_RESOURCES);
        g_action_activate(action("show-guide"), nullptr);
        auto* controller = SuiteHelpController::installed();
        if (!controller || !controller->window()) return nullptr;
        GtkWindow* window = controller->window();
        spinUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); });
        spinFor(300);
        return window;
    }

    GtkApplication* app_ = nullptr;
    GMenu* menubar_ = nullptr;
};

using HelpWindow = DisplayTest;
using Appearance = DisplayTest;

// Walks the fixed widget tree to the text view, taking the box's first child as the scrolled
// window, and copies out the whole buffer without hidden characters; the child list is freed but
// not the widgets it points to.
std::string bufferText(GtkWindow* window) {
    // window > box > scrolled window > text view
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    GtkWidget* scroll = GTK_WIDGET(children->data);
    g_list_free(children);
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(scroll));
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string out = text;
    g_free(text);
    return out;
}

TEST_F(HelpWindow, GuideWindowAndSettingsLaunch) {
    // A stand-in for the Settings program that writes down what it was started with.
    testing::TempFolder work;
    const fs::path launched = work / "launched.txt";
    // The script appends each argument on its own line, so one launch with one URL leaves exactly
    // that URL and a newline in launched.txt.
    work.write("settings.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + launched.string() + "\n");
    ::chmod((work / "settings.sh").c_str(), 0755);
    // A desktop entry in the user's applications folder whose Exec runs the script; %u passes the
    // launched URL as its argument.
    const fs::path entry = files::dataHome() / "applications" / "com.tolvane.settings.desktop";
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Tolvane Settings\nExec="
                         << (work / "settings.sh").string() << " %u\n";

    GtkWindow* window = showFraymarkGuide();
    ASSERT_NE(window, nullptr);
    EXPECT_STREQ(gtk_window_get_title(window), "Tolvane Fraymark Help");
    EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(window)));
    GtkWidget* button = SuiteHelpController::installed()->settingsButton();
    ASSERT_NE(button, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Open Tolvane Settings Help");
    EXPECT_TRUE(gtk_widget_get_sensitive(button));
    // A null tooltip means none is set.
    EXPECT_EQ(gtk_widget_get_tooltip_text(button), nullptr);
    EXPECT_TRUE(g_action_get_enabled(action("open-settings-help")));

    // The fixture guide, rendered: front matter gone, table rows joined, list marks.
    const std::string text = bufferText(window);
    // rfind from position 0 can only match at the start, so this checks that the text begins with
    // the title line.
    EXPECT_EQ(text.rfind("Tolvane Fraymark Help\nThis is the fixture guide", 0), 0u) << text;
    // Table cells come out joined by a middle dot, ordered list items as a number and a tab,
    // bullets as a bullet character and a tab.
    EXPECT_NE(text.find("Space  \u00B7  Next turn\n"), std::string::npos);
    EXPECT_NE(text.find("1.\tStart a fight.\n"), std::string::npos);
    EXPECT_NE(text.find("\u2022\tOr with a star.\n"), std::string::npos);
    EXPECT_EQ(text.find("title:"), std::string::npos);
    EXPECT_TRUE(screenshot("help-window.png"));

    // Closing hides the window; showing it again brings back the same one.
    gtk_window_close(window);
    // Closing only hides the window, so the pointer stays valid for the identity check after the
    // guide is shown again.
    spinUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); });
    // Its size is kept for the next launch.
    EXPECT_TRUE(
        fs::exists(files::homeFolder() / "config" / "Tolvane" / "fraymark" / "windows.ini"));
    g_action_activate(action("show-guide"), nullptr);
    EXPECT_EQ(SuiteHelpController::installed()->window(), window);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));

    g_action_activate(action("open-settings-help"), nullptr);
    // The launch runs outside this process, so poll the file until the script has written to it.
    ASSERT_TRUE(spinUntil([&] { return !readAll(launched).empty(); }));
    EXPECT_EQ(readAll(launched), "tolvane-settings://help/fraymark\n");
}

TEST_F(HelpWindow, SettingsMissing) {
    const fs::path applications = files::dataHome() / "applications";
    fs::create_directories(applications);
    GtkWindow* window = showFraymarkGuide();
    ASSERT_NE(window, nullptr);
    GtkWidget* button = SuiteHelpController::installed()->settingsButton();
    // With no desktop entry for Settings the button is disabled, its tooltip says why, and the
    // action is disabled too.
    EXPECT_FALSE(gtk_widget_get_sensitive(button));
    gchar* tip = gtk_widget_get_tooltip_text(button);
    ASSERT_NE(tip, nullptr);
    EXPECT_STREQ(tip, "Tolvane Settings is not installed on this computer");
    g_free(tip);
    EXPECT_FALSE(g_action_get_enabled(action("open-settings-help")));
    EXPECT_TRUE(screenshot("help-window-no-settings.png"));

    // Settings installed while the window is open: the button follows once the window
    // becomes active again.
    std::ofstream(applications / "com.tolvane.settings.desktop")
        << "[Desktop Entry]\nType=Application\nName=Tolvane Settings\nExec=/bin/true %u\n";
    // The lookup may notice the new entry only after a while, so wait until it reports a launch
    // URL before checking the window.
    ASSERT_TRUE(
        spinUntil([] { return SuiteHelpController::settingsApplicationURL().has_value(); }));
    // Hide, show and focus the window again so it becomes active, which is when the button is
    // checked again.
    gtk_widget_hide(GTK_WIDGET(window));
    spinFor(200);
    g_action_activate(action("show-guide"), nullptr);
    gdk_window_focus(gtk_widget_get_window(GTK_WIDGET(window)), GDK_CURRENT_TIME);
    spinUntil([&] { return gtk_window_is_active(window); }, 5);
    EXPECT_TRUE(gtk_widget_get_sensitive(button));
    EXPECT_EQ(gtk_widget_get_tooltip_text(button), nullptr);
    EXPECT_TRUE(g_action_get_enabled(action("open-settings-help")));
}

TEST_F(Appearance, FollowsTheFileWhenAWindowBecomesActive) {
    testing::TempFolder work;
    work.write("appearance.json", R"({"version":1,"appearance":"dark"})");
    setenv("TOLVANE_APPEARANCE_FILE", (work / "appearance.json").c_str(), 1);
    GtkSettings* settings = gtk_settings_get_default();
    const auto preferDark = [&] {
        gboolean dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark != FALSE;
    };
    // Installing reads the file at once, so the dark setting is in place before any window exists.
    SuiteAppearanceApp::install();
    EXPECT_TRUE(preferDark());
    EXPECT_EQ(SuiteAppearanceApp::applied(), AppearanceMode::dark);

    // Changing the file alone applies nothing; the new value waits for a window to become active.
    work.write("appearance.json", R"({"version":1,"appearance":"light"})");
    GtkWindow* window = showFraymarkGuide();
    ASSERT_NE(window, nullptr);
    // With no window manager on the virtual display, give the window the focus directly.
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    gdk_window_focus(native, GDK_CURRENT_TIME);
    spinUntil([&] { return gtk_window_is_active(window); }, 5);
    // If the direct focus request did not make the window active, ask the xdotool command to focus
    // it by its X window id and wait for that.
    if (!gtk_window_is_active(window)) {
        const std::string command =
            "xdotool windowfocus --sync " + std::to_string(gdk_x11_window_get_xid(native));
        g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    ASSERT_TRUE(spinUntil([&] { return gtk_window_is_active(window); }, 10));
    EXPECT_FALSE(preferDark());
    EXPECT_EQ(SuiteAppearanceApp::applied(), AppearanceMode::light);
    unsetenv("TOLVANE_APPEARANCE_FILE");
}

}  // namespace
}  // namespace tolvane
