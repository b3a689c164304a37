#pragma once
// The life of a companion shell's runtime, apart from GTK: start-up lock, launch, readiness,
// the start-up timer, the one fatal alert and termination. Events come in as calls; what the
// shell does to the world goes out through ShellHost. Callbacks that outlive a call hold the
// core weakly and do nothing once it is gone.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "desktop/alert_text.hpp"
#include "desktop/script_value.hpp"
#include "shells/deep_link.hpp"
#include "shells/local_service_startup_gate.hpp"
#include "shells/ready_scanner.hpp"
#include "shells/runtime_launch.hpp"
#include "shells/shell_config.hpp"

namespace tolvane::shells {

struct RuntimeHandlers {
    std::function<void(std::string_view bytes)> output;  // one chunk of stdout and stderr
    std::function<void()> ended;                         // after the pending output
};

class ShellHost {
  public:
    virtual ~ShellHost() = default;
    virtual void acquireGate(LocalServiceStartupGate::Completion completion) = 0;
    // The resource folder, when the program has one.
    virtual std::optional<std::filesystem::path> resourceFolder() = 0;
    virtual std::filesystem::path ownExecutable() = 0;
    // Starts the runtime; nothing on success, else the launch error's description.
    virtual std::optional<std::string> launchRuntime(const RuntimeLaunch& launch,
                                                     RuntimeHandlers handlers) = 0;
    // One start-up timer at a time; firing calls ShellCore::startupTimerFired.
    virtual void armStartupTimer(int seconds) = 0;
    virtual void cancelStartupTimer() = 0;
    virtual void loadPage(const std::string& url) = 0;
    // Makes the window key and brings it to the front.
    virtual void bringForward() = 0;
    // Shows the alert application-modally; the index of the button chosen once it is
    // answered (-1 when it was closed without one).
    virtual int showAlert(const desktop::AlertText& alert) = 0;
    // Runs the script in the page; `done` gets its result (absent after an error).
    virtual void evaluateScript(const std::string& script,
                                std::function<void(desktop::ScriptValue)> done) = 0;
    // Ends the application now.
    virtual void terminate() = 0;
    virtual void stopReading() = 0;
    virtual void closeRuntimeInput() = 0;
    // The terminate signal, when the runtime still runs; no waiting.
    virtual void signalRuntime() = 0;
};

class ShellCore : public std::enable_shared_from_this<ShellCore> {
  public:
    static std::shared_ptr<ShellCore> create(ShellConfig config, ShellHost& host,
                                             VariableLookup environment = processEnvironment(),
                                             MonotonicClock now = monotonicMillis);

    // Launching has finished: the window shows, the runtime is started (under the lock).
    void launched();
    void startupTimerFired();
    // URL texts handed to the program (its arguments): each valid link is opened in turn.
    void openLinks(const std::vector<std::string>& texts);
    // Every quit but a signal's: the page is asked about unsaved changes once the server is
    // ready. A request while the page has not answered ends the program once the page has
    // been silent for `pageSilenceMillis` since it was asked (a page that never answers must
    // not keep it open); an earlier one, or one while the user is asked, is ignored.
    void quitRequested();
    static constexpr std::int64_t pageSilenceMillis = 3000;
    // Termination: stops reading, closes the runtime's input and signals it.
    void willTerminate();

    // The fatal path; at most one alert is ever shown.
    void fail(const std::string& reason);
    static desktop::AlertText fatalAlert(const ShellConfig& config, std::string_view reason);
    static desktop::AlertText unsavedChangesAlert(const ShellConfig& config);

    bool ready() const { return ready_; }
    bool quitting() const { return quitting_; }
    bool holdsGate() const { return startupGate_ != nullptr; }
    const std::optional<DeepLink>& pendingLink() const { return pendingLink_; }
    std::string serverOutput() const { return scanner_.tail(); }
    const ShellConfig& config() const { return config_; }

  private:
    ShellCore(ShellConfig config, ShellHost& host, VariableLookup environment, MonotonicClock now);
    void gateArrived(LocalServiceStartupGate::Result result);
    void launchBackend(std::shared_ptr<LocalServiceStartupGate> gate);
    void output(std::string_view bytes);
    void runtimeEnded();
    void releaseGate();
    void open(const DeepLink& link);
    void quitScriptAnswered(const desktop::ScriptValue& result);

    ShellConfig config_;
    ShellHost& host_;
    VariableLookup environment_;
    MonotonicClock now_;
    ReadyScanner scanner_;
    std::shared_ptr<LocalServiceStartupGate> startupGate_;
    std::optional<DeepLink> pendingLink_;
    bool ready_ = false;
    bool quitting_ = false;
    enum class QuitCheck { none, waitingForPage, askingUser };
    QuitCheck quitCheck_ = QuitCheck::none;
    std::int64_t pageAsked_ = 0;  // when the page was asked, while it has not answered
};

}  // namespace tolvane::shells
