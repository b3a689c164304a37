// The shell's life as events and effects: lock, launch, readiness, the one fatal alert and
// termination, with a host that records what the shell asks of the world.
#include "shells/shell_core.hpp"

#include <gtest/gtest.h>

#include "support/waiting_main_queue.hpp"

namespace tolvane::shells {
namespace {

using Gate = LocalServiceStartupGate;

// Gates whose unlocks are counted: real gates over system calls that always succeed.
struct CountedGates {
    // The counter is shared, so the lock-system lambda that captures it by copy and the test read
    // the same count after the gate has moved or gone.
    std::shared_ptr<std::atomic<int>> unlocks = std::make_shared<std::atomic<int>>(0);

    // The four fakes are a path call that reports no error, an open that returns descriptor 7, a
    // descriptor call that counts each F_SETLK command, and a close that returns 0; the tests read
    // that count as unlocks.
    std::shared_ptr<Gate> held() {
        LockSystem system{[](const std::filesystem::path&) { return std::error_code(); },
                          [](const char*, int, mode_t) { return 7; },
                          [u = unlocks](int, int command, struct flock*) {
                              if (command == F_SETLK) ++*u;
                              return 0;
                          },
                          [](int) { return 0; }};
        auto queue = std::make_shared<tolvane::testing::WaitingMainQueue>();
        std::shared_ptr<Gate> gate;
        // std::get would throw on an error result, which these fakes never produce.
        Gate::acquire([&](Gate::Result r) { gate = std::get<std::shared_ptr<Gate>>(r); }, queue,
                      "/unused", system);
        // The acquisition's completion goes through the queue, so exactly one queued item must run
        // before `gate` is set.
        EXPECT_TRUE(queue->runNext());
        return gate;
    }
};

// Each effect the core asks for is logged as a string, and the completions and handlers it passes
// are kept, so a test plays the world's answers (gate, runtime output and end, script result) by
// calling them.
struct RecordingHost : ShellHost {
    std::vector<std::string> effects;
    Gate::Completion gateCompletion;
    // A resource folder is present by default so launches go ahead; resetting it makes the
    // missing-resources failure.
    std::optional<std::filesystem::path> resources = std::filesystem::path("/res");
    // Empty means the launch succeeds; a string is handed back to the core as the launch failure.
    std::optional<std::string> launchError;
    std::optional<RuntimeLaunch> launch;
    RuntimeHandlers runtime;
    // Runs while an alert is showing, to bring in events that arrive during it, such as the
    // runtime ending or another quit request.
    std::function<void()> duringAlert;
    int answer = 0;  // the button the alerts are answered with
    std::function<void(desktop::ScriptValue)> scriptDone;

    void acquireGate(Gate::Completion completion) override {
        effects.push_back("acquire");
        gateCompletion = std::move(completion);
    }
    std::optional<std::filesystem::path> resourceFolder() override { return resources; }
    std::filesystem::path ownExecutable() override { return "/bin/tolvane-shell"; }
    std::optional<std::string> launchRuntime(const RuntimeLaunch& l,
                                             RuntimeHandlers handlers) override {
        effects.push_back("launch");
        launch = l;
        runtime = std::move(handlers);
        return launchError;
    }
    void armStartupTimer(int seconds) override {
        effects.push_back("timer " + std::to_string(seconds));
    }
    void cancelStartupTimer() override { effects.push_back("cancel timer"); }
    void loadPage(const std::string& url) override { effects.push_back("load " + url); }
    void bringForward() override { effects.push_back("forward"); }
    // The alert is answered at once with `answer`, so the core sees the button synchronously.
    int showAlert(const desktop::AlertText& alert) override {
        effects.push_back("alert " + alert.message + " | " + alert.info);
        if (duringAlert) duringAlert();
        return answer;
    }
    void evaluateScript(const std::string& script,
                        std::function<void(desktop::ScriptValue)> done) override {
        effects.push_back("evaluate " + script);
        scriptDone = std::move(done);
    }
    void terminate() override { effects.push_back("terminate"); }
    void stopReading() override { effects.push_back("stop reading"); }
    void closeRuntimeInput() override { effects.push_back("close input"); }
    void signalRuntime() override { effects.push_back("signal"); }

    // rfind at position 0 is a starts-with test, so a prefix such as "alert" counts every alert.
    long count(std::string_view prefix) const {
        return std::count_if(effects.begin(), effects.end(),
                             [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    }
};

// The reason of each case is appended after the separator to make the full logged alert.
const std::string mirelotAlert = "alert Tolvane Mirelot could not continue | ";

// A Mirelot shell started up to a running runtime, waiting for its token, on a clock the
// test sets.
struct Started {
    // Host, gates and now are declared before core, because the core is created from them in this
    // order and the clock lambda reads `now` through `this`; tests move time by assigning `now`.
    RecordingHost host;
    CountedGates gates;
    std::int64_t now = 0;
    std::shared_ptr<ShellCore> core = ShellCore::create(
        ShellConfig::mirelot(), host, processEnvironment(), [this] { return now; });
    // launched asks for the gate, and completing it with a held gate launches the runtime and arms
    // the timer; the log is then cleared so each test sees only its own effects.
    Started() {
        core->launched();
        host.gateCompletion(gates.held());
        host.effects.clear();
    }
};

// The token split across two outputs makes the core ready only with the second, which releases the
// lock exactly once, cancels the timer and loads the page.
TEST(ShellCore, ReadyReleasesTheLockAndLoadsThePageOnce) {
    RecordingHost host;
    CountedGates gates;
    auto core = ShellCore::create(ShellConfig::mirelot(), host);
    core->launched();
    EXPECT_EQ(host.effects, std::vector<std::string>{"acquire"});
    host.gateCompletion(gates.held());
    // Mirelot arms a 30-second start-up timer, against 150 seconds for Lyrrow below.
    EXPECT_EQ(host.effects, (std::vector<std::string>{"acquire", "launch", "timer 30"}));
    EXPECT_TRUE(core->holdsGate());
    host.effects.clear();

    host.runtime.output("starting\nMirelot ready: http://127.0.");
    EXPECT_FALSE(core->ready());
    host.runtime.output("0.1:3218\n");
    EXPECT_TRUE(core->ready());
    EXPECT_FALSE(core->holdsGate());
    EXPECT_EQ(*gates.unlocks, 1);
    EXPECT_EQ(host.effects,
              (std::vector<std::string>{"cancel timer", "load http://127.0.0.1:3218"}));
    // A repeated token loads nothing more, yet serverOutput keeps every byte, both tokens
    // included.
    host.runtime.output("Mirelot ready: http://127.0.0.1:3218\n");
    EXPECT_EQ(host.count("load"), 1);
    EXPECT_EQ(core->serverOutput(),
              "starting\nMirelot ready: http://127.0.0.1:3218\nMirelot ready: "
              "http://127.0.0.1:3218\n");
}

// In every case the fatal path cancels the timer, shows one alert and terminates, and the gate is
// released exactly once.
TEST(ShellCore, EachFailureEndsInOneAlertWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(Started&)> cause;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"runtime ends before ready", [](Started& s) { s.host.runtime.ended(); },
         "The local library server could not start. Quit any other copy of Tolvane Mirelot, "
         "then try again."},
        {"runtime ends after ready",
         [](Started& s) {
             s.host.runtime.output("Mirelot ready: http://127.0.0.1:3218");
             // The log is cleared after ready, so the expected "cancel timer" shows that the fatal
             // path cancels the timer again even though ready already did.
             s.host.effects.clear();
             s.host.runtime.ended();
         },
         "The local library server stopped. Reopen Tolvane Mirelot to continue."},
        {"start-up timer", [](Started& s) { s.core->startupTimerFired(); },
         "The local library server took too long to start. Reopen Tolvane Mirelot to try "
         "again."},
    };
    for (const auto& c : cases) {
        Started s;
        c.cause(s);
        EXPECT_EQ(s.host.effects,
                  (std::vector<std::string>{"cancel timer", mirelotAlert + c.reason, "terminate"}))
            << c.name;
        EXPECT_TRUE(s.core->quitting()) << c.name;
        EXPECT_FALSE(s.core->holdsGate()) << c.name;
        EXPECT_EQ(*s.gates.unlocks, 1) << c.name;
    }
}

// For the lock error, missing resources and a failed launch, only the last one reaches a launch;
// none arms the timer and none leaves the gate held.
TEST(ShellCore, FailuresBeforeTheRuntimeRuns) {
    struct Case {
        const char* name;
        std::function<void(RecordingHost&, CountedGates&)> arrive;
        std::string reason;
        long launches;
    };
    const std::vector<Case> cases = {
        {"lock error",
         [](RecordingHost& h, CountedGates&) {
             // The gate's own message becomes part of the reason after the coordination prefix.
             h.gateCompletion(StartupGateError{Gate::errorDomain, EACCES, Gate::openFailed});
         },
         "Local service startup could not be coordinated: The local startup lock could not be "
         "opened.",
         0},
        {"no resources",
         [](RecordingHost& h, CountedGates& g) {
             h.resources.reset();
             h.gateCompletion(g.held());
         },
         "The app’s resources are missing.", 0},
        {"runtime does not start",
         [](RecordingHost& h, CountedGates& g) {
             h.launchError = "Failed to execute child process (No such file or directory)";
             h.gateCompletion(g.held());
         },
         "The bundled runtime could not start: Failed to execute child process (No such file "
         "or directory)",
         1},
    };
    for (const auto& c : cases) {
        RecordingHost host;
        CountedGates gates;
        auto core = ShellCore::create(ShellConfig::mirelot(), host);
        core->launched();
        c.arrive(host, gates);
        EXPECT_EQ(host.count("alert"), 1) << c.name;
        // end()[-2] is the second-to-last effect, so the alert must come just before terminate.
        EXPECT_EQ(host.effects.end()[-2], mirelotAlert + c.reason) << c.name;
        EXPECT_EQ(host.effects.back(), "terminate") << c.name;
        EXPECT_EQ(host.count("launch"), c.launches) << c.name;
        EXPECT_EQ(host.count("timer"), 0) << c.name;
        EXPECT_FALSE(core->holdsGate()) << c.name;
    }
}

// The runtime ends while the time-out alert is up, then the timer fires again and fail is called
// directly; only the first failure alerts.
TEST(ShellCore, ASecondFailureShowsNoSecondAlert) {
    Started s;
    // The runtime ends while the time-out alert is up, and the timer fires again after it.
    s.host.duringAlert = [&] { s.host.runtime.ended(); };
    s.core->startupTimerFired();
    s.core->startupTimerFired();
    s.core->fail("anything");
    EXPECT_EQ(s.host.count("alert"), 1);
}

// Terminating while the lock is awaited means the gate arriving later is released at once and
// nothing is launched.
TEST(ShellCore, QuittingWhileWaitingForTheLockStartsNothing) {
    RecordingHost host;
    CountedGates gates;
    auto core = ShellCore::create(ShellConfig::pellucar(), host);
    core->launched();
    core->willTerminate();
    host.gateCompletion(gates.held());
    EXPECT_EQ(host.count("launch"), 0);
    EXPECT_EQ(*gates.unlocks, 1);
    EXPECT_FALSE(core->holdsGate());
}

TEST(ShellCore, WithTheShellGoneCallbacksDoNothing) {
    RecordingHost host;
    CountedGates gates;
    auto core = ShellCore::create(ShellConfig::mirelot(), host);
    core->launched();
    // The completion is copied out before the core is destroyed, so it is called with no core
    // behind it.
    auto completion = host.gateCompletion;
    core.reset();
    completion(gates.held());
    EXPECT_EQ(*gates.unlocks, 1);  // released at once
    EXPECT_EQ(host.count("launch"), 0);

    Started s;
    // The handlers are copied before the core goes, so calling them afterwards must record nothing
    // at all.
    auto runtime = s.host.runtime;
    s.core.reset();
    runtime.output("Mirelot ready: http://127.0.0.1:3218");
    runtime.ended();
    EXPECT_TRUE(s.host.effects.empty());
}

// After ready, termination cancels the timer, stops reading, closes input and signals the runtime,
// in that order; the later end and late output bring no alert.
TEST(ShellCore, TerminationStopsTheRuntimeWithoutAnAlert) {
    Started s;
    s.host.runtime.output("Mirelot ready: http://127.0.0.1:3218");
    s.host.effects.clear();
    s.core->willTerminate();
    EXPECT_EQ(s.host.effects,
              (std::vector<std::string>{"cancel timer", "stop reading", "close input", "signal"}));
    s.host.runtime.ended();
    s.host.runtime.output("late output");
    EXPECT_EQ(s.host.count("alert"), 0);
}

// Lyrrow asks for no gate and launches at once with a 150-second timer; three tokens over two
// chunks load the page once, and an end after ready gives the voice server's alert.
TEST(ShellCore, TheVoiceShellStartsWithoutTheLock) {
    RecordingHost host;
    auto core = ShellCore::create(ShellConfig::lyrrow(), host);
    core->launched();
    EXPECT_EQ(host.effects, (std::vector<std::string>{"launch", "timer 150"}));
    host.runtime.output("MURMUREL_READY\nMURMUREL_READY\n");
    host.runtime.output("MURMUREL_READY\n");
    EXPECT_EQ(host.count("load http://127.0.0.1:3211"), 1);
    host.runtime.ended();
    EXPECT_EQ(host.effects.end()[-2],
              "alert Tolvane Lyrrow could not continue | The local voice server stopped. Reopen "
              "Tolvane Lyrrow to continue.");
}

// The environment is built anew: PATH is fixed instead of the shell's "/opt/bin", HOME comes from
// the argument, the native variable is the own executable, and DISPLAY is dropped.
TEST(RuntimeLaunch, ReplacesTheEnvironment) {
    const std::map<std::string, std::string> shellEnv = {
        {"MIRELOT_DATA_DIR", ""}, {"PELLUCAR_DATA_DIR", "/p"}, {"PATH", "/opt/bin"},
        {"DISPLAY", ":0"},        {"MURMUREL_NATIVE", "/x"},   {"HOME", "/elsewhere"}};
    // The lookup also holds MURMUREL_NATIVE "/x", and the Lyrrow case shows it replaced by the own
    // executable; MIRELOT_DATA_DIR is set to "", and the Mirelot case shows it still passed.
    const VariableLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
        auto it = shellEnv.find(std::string(name));
        if (it == shellEnv.end()) return std::nullopt;
        return it->second;
    };
    struct Case {
        ShellConfig config;
        RuntimeLaunch expected;
    };
    const std::vector<Case> cases = {
        {ShellConfig::mirelot(),
         {"/res/runtime/node",
          {"/res/suite/apps/mirelot/server.mjs"},
          "/res/suite/apps/mirelot",
          {{"PATH", "/usr/bin:/bin"},
           {"HOME", "/home/gm"},
           {"MIRELOT_NATIVE", "/usr/bin/tolvane-mirelot"},
           {"MIRELOT_DATA_DIR", ""}}}},
        {ShellConfig::pellucar(),
         {"/res/runtime/node",
          {"/res/suite/apps/pellucar/server.mjs"},
          "/res/suite/apps/pellucar",
          {{"PATH", "/usr/bin:/bin"},
           {"HOME", "/home/gm"},
           {"PELLUCAR_NATIVE", "/usr/bin/tolvane-pellucar"},
           {"PELLUCAR_DATA_DIR", "/p"}}}},
        {ShellConfig::lyrrow(),
         {"/res/runtime/node",
          {"/res/app/macos/server.mjs"},
          "/res/app",
          {{"PATH", "/usr/bin:/bin"},
           {"HOME", "/home/gm"},
           {"MURMUREL_NATIVE", "/usr/bin/tolvane-lyrrow"}}}},
    };
    for (const auto& c : cases) {
        // The own path is built from resourceName, such as "/usr/bin/tolvane-mirelot" for Mirelot.
        const auto own = "/usr/bin/" + c.config.resourceName;
        const auto got = RuntimeLaunch::make(c.config, "/res", own, "/home/gm", lookup);
        EXPECT_EQ(got.executable, c.expected.executable);
        EXPECT_EQ(got.arguments, c.expected.arguments);
        EXPECT_EQ(got.workingFolder, c.expected.workingFolder);
        EXPECT_EQ(got.environment, c.expected.environment) << c.config.name;
    }
    // The appearance file passes through, after the data folder.
    const auto withAppearance =
        RuntimeLaunch::make(ShellConfig::mirelot(), "/res", "/m", "/h", [](std::string_view n) {
            return n == "TOLVANE_APPEARANCE_FILE" ? std::optional<std::string>("/a.json")
                                                  : std::nullopt;
        });
    EXPECT_EQ(withAppearance.environment.back(),
              (std::pair<std::string, std::string>{"TOLVANE_APPEARANCE_FILE", "/a.json"}));
    // The lookup yields only the appearance file, so there is no data folder: PATH, HOME and
    // MIRELOT_NATIVE, then TOLVANE_APPEARANCE_FILE, make 4 entries.
    EXPECT_EQ(withAppearance.environment.size(), 4u);
}

// The record id is upper case and the library id lower case, and the page URLs below keep each
// case as given.
const std::string record = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string library = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Before ready, each valid link brings the window forward; the https link and the non-UUID record
// are ignored, and the second call's link replaces the pending one.
TEST(ShellCore, LinksBeforeReadyWaitTheLatestWins) {
    Started s;
    s.core->openLinks({"tolvane-mirelot://record/" + record + "?library=" + library,
                       "https://example.org/",
                       "tolvane-mirelot://record/not-a-uuid?library=" + library});
    s.core->openLinks({"tolvane-mirelot://record/" + library + "?library=" + record});
    // Each valid link brings the window forward at once; invalid ones do nothing.
    EXPECT_EQ(s.host.effects, (std::vector<std::string>{"forward", "forward"}));
    // The second link has `library` as its record segment and `record` as its library query, which
    // gives DeepLink{library, record}.
    EXPECT_EQ(s.core->pendingLink(), (DeepLink{library, record}));
    s.host.effects.clear();
    s.host.runtime.output("Mirelot ready: http://127.0.0.1:3218");
    // At ready the pending link is used at once, with its library as query and its record as
    // fragment.
    EXPECT_EQ(s.host.effects, (std::vector<std::string>{"cancel timer", "forward",
                                                        "load http://127.0.0.1:3218?library=" +
                                                            record + "#record=" + library}));
    EXPECT_FALSE(s.core->pendingLink());
    s.host.effects.clear();
    // After ready, scheme and host match in any case, and the link loads directly after bringing
    // the window forward.
    s.core->openLinks({"TOLVANE-MIRELOT://Record/" + record + "?library=" + library});
    EXPECT_EQ(s.host.effects,
              (std::vector<std::string>{"forward", "load http://127.0.0.1:3218?library=" + library +
                                                       "#record=" + record}));
}

// Only boolean true or the number 1 from the page counts as unsaved; 2, other kinds and an empty
// value quit without asking, and an answer of -1 for a closed alert keeps editing like 0.
TEST(ShellCore, QuitCheck) {
    using Kind = desktop::ScriptValue::Kind;
    struct Case {
        const char* name;
        desktop::ScriptValue result;
        int answer;  // 0 "Keep editing", 1 "Quit without saving"
        bool asked;
        bool quits;
    };
    const std::vector<Case> cases = {
        {"true, keep editing", {Kind::boolean, true}, 0, true, false},
        {"true, quit without saving", {Kind::boolean, true}, 1, true, true},
        {"1", {Kind::number, false, 1.0}, 0, true, false},
        {"2", {Kind::number, false, 2.0}, 0, false, true},
        {"false", {Kind::boolean, false}, 0, false, true},
        {"\"true\"", {Kind::other}, 0, false, true},
        {"null or an error", {}, 0, false, true},
        {"alert closed", {Kind::boolean, true}, -1, true, false},
    };
    for (const auto& c : cases) {
        Started s;
        s.host.runtime.output("Mirelot ready: http://127.0.0.1:3218");
        s.host.effects.clear();
        s.host.answer = c.answer;
        // Quit requests while the user is asked are ignored.
        s.host.duringAlert = [&] { s.core->quitRequested(); };
        s.core->quitRequested();
        EXPECT_EQ(
            s.host.effects,
            (std::vector<std::string>{"evaluate window.mirelotHasUnsavedChanges?.() || false"}))
            << c.name;
        // scriptDone is the callback the core passed to evaluateScript; calling it delivers the
        // page's result.
        s.host.scriptDone(c.result);
        EXPECT_EQ(s.host.count("alert Your library has unsaved changes | Return to Mirelot and "
                               "choose Save to keep your changes."),
                  c.asked ? 1 : 0)
            << c.name;
        EXPECT_EQ(s.host.count("terminate"), c.quits ? 1 : 0) << c.name;
    }
    // Kept editing: a later quit asks again.
    Started s;
    s.host.runtime.output("Mirelot ready: http://127.0.0.1:3218");
    s.core->quitRequested();
    s.host.scriptDone({Kind::boolean, true});
    // Once the answer has come back, a new request evaluates the page again.
    s.core->quitRequested();
    EXPECT_EQ(s.host.count("evaluate"), 2);
}

// Requests after the first, while the page's answer is awaited, never evaluate again; one made at
// least 3000 ms after the first ends the program, for example 0, 1000, 3000, while 0, 40, 90, 2999
// does not.
TEST(ShellCore, ALaterQuitRequestEndsTheProgramOnlyOnceThePageHasBeenSilentLongEnough) {
    using Kind = desktop::ScriptValue::Kind;
    struct Case {
        const char* name;
        std::vector<std::int64_t> requests;  // when quitting is asked for, the first asks the page
        std::optional<std::pair<std::int64_t, desktop::ScriptValue>> answer;  // when, what
        bool asked;
        bool quits;
    };
    const desktop::ScriptValue unsaved{Kind::boolean, true};
    const std::vector<Case> cases = {
        {"twice 0.1 s apart, unsaved after 0.8 s", {0, 100}, {{800, unsaved}}, true, false},
        {"a double click and more, then unsaved",
         {0, 40, 90, 2999},
         {{3100, unsaved}},
         true,
         false},
        {"twice, nothing unsaved after 0.8 s",
         {0, 100},
         {{800, {Kind::boolean, false}}},
         false,
         true},
        {"silent, asked again just before 3 s", {0, 1000, 2999}, {}, false, false},
        {"silent, asked again at 3 s", {0, 1000, 3000}, {}, false, true},
        {"silent, asked again later", {0, 60000}, {}, false, true},
        // The answer that comes once the program was told to end asks nothing.
        {"unsaved after the request that ends it", {0, 3500}, {{4000, unsaved}}, false, true},
    };
    for (const auto& c : cases) {
        Started s;
        s.host.runtime.output("Mirelot ready: http://127.0.0.1:3218");
        s.host.effects.clear();
        s.host.answer = 0;  // Keep editing
        auto answer = c.answer;
        // An answer due at or before a request is delivered first, so answers and requests follow
        // the clock.
        for (const auto at : c.requests) {
            if (answer && answer->first <= at) {
                s.now = answer->first;
                s.host.scriptDone(answer->second);
                answer.reset();
            }
            s.now = at;
            s.core->quitRequested();
        }
        // An answer later than every request is delivered last.
        if (answer) {
            s.now = answer->first;
            s.host.scriptDone(answer->second);
        }
        EXPECT_EQ(s.host.count("evaluate"), 1) << c.name;
        EXPECT_EQ(s.host.count("alert Your library has unsaved changes"), c.asked ? 1 : 0)
            << c.name;
        EXPECT_EQ(s.host.count("terminate"), c.quits ? 1 : 0) << c.name;
    }
}

TEST(ShellCore, QuitWithoutAskingThePage) {
    {
        // Before ready there is no page to ask, so a quit request terminates at once.
        Started s;  // not ready yet
        s.core->quitRequested();
        EXPECT_EQ(s.host.effects, std::vector<std::string>{"terminate"});
    }
    {
        Started s;
        s.host.runtime.output("Mirelot ready: http://127.0.0.1:3218");
        // The time-out after ready takes the fatal path and terminates; the later quit request
        // terminates again without asking the page, hence 2.
        s.core->startupTimerFired();  // quitting: the fatal path ends without asking
        s.core->quitRequested();
        EXPECT_EQ(s.host.count("evaluate"), 0);
        EXPECT_EQ(s.host.count("terminate"), 2);
    }
    RecordingHost host;
    auto core = ShellCore::create(ShellConfig::lyrrow(), host);
    core->launched();
    // Lyrrow quits without evaluating anything even when ready.
    host.runtime.output("MURMUREL_READY");
    core->quitRequested();
    EXPECT_EQ(host.count("evaluate"), 0);
    EXPECT_EQ(host.count("terminate"), 1);
}

}  // namespace
}  // namespace tolvane::shells
