/*
 * Wraps a GtkApplication and routes its startup, activate, command-line and shutdown signals to
 * the std::function handlers given at construction, with this object as the signal data. run()
 * records the object as the current one and installs GLib Unix signal sources for SIGTERM, SIGINT
 * and SIGHUP. The signal handler quits the application and dismisses open alerts, so the main loop
 * winds down through shutdown. The destructor removes those sources and clears the current
 * pointer; because every callback dereferences the object, it must outlive the main loop.
 */
#include "desktop/application.hpp"

#include <glib-unix.h>

#include <csignal>

#include "core/log.hpp"
#include "desktop/alert.hpp"

namespace tolvane::desktop {

namespace {
Application* running = nullptr;
}

// With HANDLES_COMMAND_LINE, GApplication emits command-line in place of activate, so the flag is
// set only when that handler exists.
Application::Application(std::string appID, Handlers handlers, bool keepRunning)
    : app_(gtk_application_new(appID.c_str(), handlers.commandLine
                                                  ? G_APPLICATION_HANDLES_COMMAND_LINE
                                                  : G_APPLICATION_DEFAULT_FLAGS)),
      handlers_(std::move(handlers)),
      keepRunning_(keepRunning) {
    g_signal_connect(app_, "startup", G_CALLBACK(onStartup), this);
    g_signal_connect(app_, "activate", G_CALLBACK(onActivate), this);
    if (handlers_.commandLine)
        g_signal_connect(app_, "command-line", G_CALLBACK(onCommandLine), this);
    g_signal_connect(app_, "shutdown", G_CALLBACK(onShutdown), this);
}

Application::~Application() {
    for (auto& id : signalSources_) {
        // A zero id means the source was never installed, as happens when run() was not called.
        if (id) g_source_remove(id);
    }
    if (running == this) running = nullptr;
    // Releases the reference taken by gtk_application_new.
    g_object_unref(app_);
}

Application* Application::current() {
    return running;
}

int Application::run(int argc, char** argv) {
    running = this;
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    // The source ids are kept so that the destructor can remove them.
    for (int i = 0; i < 3; ++i) signalSources_[i] = g_unix_signal_add(signals[i], onSignal, this);
    if (handlers_.commandLine) return g_application_run(G_APPLICATION(app_), argc, argv);
    // The arguments are the program's own; GApplication would take unknown ones for files.
    char* programOnly[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    // Only argv[0] is passed, with a null terminator, so GApplication sees no arguments.
    return g_application_run(G_APPLICATION(app_), argc > 0 ? 1 : 0, programOnly);
}

void Application::quit() {
    g_application_quit(G_APPLICATION(app_));
}

void Application::onStartup(GApplication* app, gpointer self) {
    auto* me = static_cast<Application*>(self);
    // The hold taken at startup keeps the program alive when no window is open.
    if (me->keepRunning_) g_application_hold(app);
    if (me->handlers_.startup) me->handlers_.startup();
}

void Application::onActivate(GApplication*, gpointer self) {
    auto* me = static_cast<Application*>(self);
    if (me->handlers_.activate) me->handlers_.activate();
}

int Application::onCommandLine(GApplication*, GApplicationCommandLine* line, gpointer self) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> arguments;
    // Starts at 1 to leave out the program's name.
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    g_strfreev(argv);
    static_cast<Application*>(self)->handlers_.commandLine(std::move(arguments));
    // Zero becomes the exit status reported for this command line.
    return 0;
}

void Application::onShutdown(GApplication*, gpointer self) {
    auto* me = static_cast<Application*>(self);
    if (me->handlers_.shutdown) me->handlers_.shutdown();
}

gboolean Application::onSignal(gpointer self) {
    log::line("Ending on a signal");
    static_cast<Application*>(self)->quit();
    // An alert's own loop would otherwise keep the program waiting for an answer.
    dismissAlerts();
    // Keeping the source means a second signal is handled as well.
    return G_SOURCE_CONTINUE;
}

}  // namespace tolvane::desktop
