#pragma once
// The application object of a desktop program: a GtkApplication with startup, activate and
// shutdown. SIGTERM, SIGINT and SIGHUP end it through the same shutdown path as "Quit".
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace tolvane::desktop {

class Application {
  public:
    struct Handlers {
        std::function<void()> startup;   // launching has finished
        std::function<void()> activate;  // every activation, the first one included
        std::function<void()> shutdown;  // the program is ending
        // With this, the arguments of every start (the first one's and those a later start
        // hands over) come here, without the program's name; activate is then not called.
        std::function<void(std::vector<std::string> arguments)> commandLine;
    };

    // `keepRunning`: the program stays alive with no window open.
    Application(std::string appID, Handlers handlers, bool keepRunning);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs the main loop; returns the exit status.
    int run(int argc, char** argv);
    void quit();
    GtkApplication* gtk() const { return app_; }

    // The running program's application object (nothing before run()).
    static Application* current();

  private:
    static void onStartup(GApplication*, gpointer self);
    static void onActivate(GApplication*, gpointer self);
    static int onCommandLine(GApplication*, GApplicationCommandLine* line, gpointer self);
    static void onShutdown(GApplication*, gpointer self);
    static gboolean onSignal(gpointer self);

    GtkApplication* app_;
    Handlers handlers_;
    bool keepRunning_;
    unsigned signalSources_[3] = {0, 0, 0};
};

}  // namespace tolvane::desktop
