// The desktop layer and the help menu without a display: GIO menu models and actions work
// on a plain GApplication.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "desktop/alert.hpp"
#include "desktop/glib_main_queue.hpp"
#include "desktop/menus.hpp"
#include "desktop/workspace.hpp"
#include "suite/suite_help_controller.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace tolvane {
namespace {

// A registered-free application that is the process's default while the test runs.
class DefaultApplication {
  public:
    // The application is made the process default so that SuiteHelpController::install finds it
    // and adds its actions to it, as the tests below check.
    DefaultApplication()
        : app_(g_application_new("com.tolvane.desktoptest", G_APPLICATION_NON_UNIQUE)) {
        g_application_set_default(app_);
    }
    // The default is cleared before the reference from g_application_new is released, so no later
    // lookup sees a freed application.
    ~DefaultApplication() {
        g_application_set_default(nullptr);
        g_object_unref(app_);
    }
    // Returns nullptr when no action has that name; the map keeps ownership of the action.
    GAction* action(const char* name) const {
        return g_action_map_lookup_action(G_ACTION_MAP(app_), name);
    }

  private:
    GApplication* app_;
};

// Reads an item's "accel" string attribute, or "" when the item has none. GIO hands back a copy,
// which is freed here.
std::string accelAt(GMenuModel* model, int index) {
    gchar* accel = nullptr;
    std::string out;
    if (g_menu_model_get_item_attribute(model, index, "accel", "s", &accel)) {
        out = accel;
        g_free(accel);
    }
    return out;
}

// With no own-help callback, install appends a Help submenu after the existing submenus. It holds
// the guide item on F1 and the settings-help item, and both actions are added to the default
// application.
TEST(HelpMenuModel, AppendedAfterTheProgramsMenusWithBothItems) {
    DefaultApplication app;
    GMenu* menubar = g_menu_new();
    desktop::appendSubmenu(menubar, "Edit", G_MENU_MODEL(g_menu_new()));
    desktop::appendSubmenu(menubar, "Window", G_MENU_MODEL(g_menu_new()));
    GMenu* help = SuiteHelpController::install(menubar, "Tolvane Fraymark", "fraymark", nullptr,
                                               "/nonexistent");
    auto* bar = G_MENU_MODEL(menubar);
    EXPECT_EQ(desktop::itemLabels(bar), (std::vector<std::string>{"Edit", "Window", "Help"}));
    EXPECT_EQ(desktop::submenuAt(bar, 2), G_MENU_MODEL(help));
    auto* items = G_MENU_MODEL(help);
    EXPECT_EQ(desktop::itemLabels(items),
              (std::vector<std::string>{"Tolvane Fraymark Help", "Open Tolvane Settings Help"}));
    EXPECT_EQ(desktop::actionAt(items, 0), "app.show-guide");
    EXPECT_EQ(accelAt(items, 0), "F1");
    EXPECT_EQ(desktop::actionAt(items, 1), "app.open-settings-help");
    EXPECT_EQ(accelAt(items, 1), "");
    ASSERT_NE(app.action("show-guide"), nullptr);
    ASSERT_NE(app.action("open-settings-help"), nullptr);
    // No Settings program in the test's data folders: the item is disabled.
    EXPECT_FALSE(g_action_get_enabled(app.action("open-settings-help")));
    EXPECT_EQ(SuiteHelpController::settingsApplicationURL(), std::nullopt);
    g_object_unref(menubar);
}

TEST(HelpMenuModel, OwnHelpReplacesTheGuideAndDropsTheSettingsItem) {
    DefaultApplication app;
    GMenu* menubar = g_menu_new();
    int ownHelpCalls = 0;
    // When a callback is given, the menu shrinks to the guide item alone, and activating
    // show-guide calls the callback. No window is made for it.
    GMenu* help = SuiteHelpController::install(
        menubar, "Tolvane Mirelot", "mirelot", [&] { ++ownHelpCalls; }, "/nonexistent");
    EXPECT_EQ(desktop::itemLabels(G_MENU_MODEL(help)),
              std::vector<std::string>{"Tolvane Mirelot Help"});
    g_action_activate(app.action("show-guide"), nullptr);
    EXPECT_EQ(ownHelpCalls, 1);
    ASSERT_NE(SuiteHelpController::installed(), nullptr);
    EXPECT_EQ(SuiteHelpController::installed()->window(), nullptr);
    g_object_unref(menubar);
}

TEST(Alerts, LoggedOnOneLine) {
    // The log line joins title and message with " | " and writes each newline as backslash-n,
    // keeping the alert on one line. An alert given no buttons gets a single OK.
    desktop::AlertText alert{"Tolvane Fraymark could not launch", "first\n\nsecond"};
    EXPECT_EQ(desktop::alertLogLine(alert),
              "Alert: Tolvane Fraymark could not launch | first\\n\\nsecond");
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
}

TEST(GlibMainQueue, WorkFromAnotherThreadRunsOnTheMainLoop) {
    desktop::GlibMainQueue queue;
    std::thread::id ranOn;
    bool ran = false;
    // The worker only posts, and it is joined before the loop is driven. The work must then run on
    // this thread, which iterates the default main context.
    std::thread worker([&] {
        queue.post([&] {
            ranOn = std::this_thread::get_id();
            ran = true;
        });
    });
    worker.join();
    // Non-blocking iterations continue until the work has run or ten seconds pass.
    const auto deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
    while (!ran && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(ran);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// Work that throws on the main loop ends that work only: one line is logged and the loop runs
// the next work.
TEST(GlibMainQueue, WorkThatThrowsIsLoggedAndTheLoopGoesOn) {
    testing::LogCapture log;
    desktop::GlibMainQueue queue;
    bool ran = false;
    queue.post([] { throw std::runtime_error("thrown"); });
    queue.post([&] { ran = true; });
    const auto deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
    while (!ran && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(ran);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[Tolvane] work on the main queue failed: thrown"});
}

// A program that is found but does not start must not count as opened.
TEST(Workspace, LaunchingAProgramReportsFailure) {
    testing::TempFolder folder;
    const auto marker = folder / "started";
    // Each failing path is a different way of not starting: no exec bit, a folder, a missing file,
    // a desktop entry without Exec, and one whose Exec names a missing file.
    folder.write("works", "#!/bin/sh\ntouch " + marker.string() + "\n");
    ::chmod((folder / "works").c_str(), 0755);
    folder.write("not-executable", "#!/bin/sh\n");
    folder.write("broken.desktop", "[Desktop Entry]\nType=Application\nName=Broken\n");
    folder.write("missing.desktop", "[Desktop Entry]\nType=Application\nName=Missing\nExec=" +
                                        (folder / "nowhere").string() + "\n");
    std::filesystem::create_directory(folder / "folder");

    EXPECT_FALSE(desktop::launchProgram(folder / "not-executable"));
    EXPECT_FALSE(desktop::launchProgram(folder / "folder"));
    EXPECT_FALSE(desktop::launchProgram(folder / "absent"));
    EXPECT_FALSE(desktop::launchProgram(folder / "broken.desktop"));
    EXPECT_FALSE(desktop::launchProgram(folder / "missing.desktop"));
    ASSERT_TRUE(desktop::launchProgram(folder / "works"));
    // The working script proves it ran only by touching the marker. The marker is polled every 10
    // ms for up to ten seconds, since launchProgram may return before the script runs.
    const auto deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
    while (!std::filesystem::exists(marker) && g_get_monotonic_time() < deadline) g_usleep(10000);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace tolvane
