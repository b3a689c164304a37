/*
 * Drives one shell's runtime through ShellHost. launched() takes the start-up gate when
 * configured; launchBackend() then starts the runtime and the start-up timer. output() feeds the
 * scanner until the ready token appears, then loads the page or a held link. quitRequested() asks
 * the page about unsaved changes before terminating, and fail() shows the single fatal alert.
 * ready_, quitting_ and quitCheck_ are checked by each entry point, so late callbacks change
 * nothing.
 */
#include "shells/shell_core.hpp"

#include "core/files.hpp"
#include "core/log.hpp"

namespace tolvane::shells {

std::shared_ptr<ShellCore> ShellCore::create(ShellConfig config, ShellHost& host,
                                             VariableLookup environment, MonotonicClock now) {
    // The constructor is private so the core always lives in a shared_ptr, which weak_from_this()
    // in every callback needs.
    return std::shared_ptr<ShellCore>(
        new ShellCore(std::move(config), host, std::move(environment), std::move(now)));
}

ShellCore::ShellCore(ShellConfig config, ShellHost& host, VariableLookup environment,
                     MonotonicClock now)
    : config_(std::move(config)),
      host_(host),
      environment_(std::move(environment)),
      now_(std::move(now)),
      scanner_(config_.readyToken) {}

desktop::AlertText ShellCore::fatalAlert(const ShellConfig& config, std::string_view reason) {
    return {config.fatalTitle(), std::string(reason), {"Quit"}, true};
}

desktop::AlertText ShellCore::unsavedChangesAlert(const ShellConfig& config) {
    // Button 0 keeps editing and button 1 quits; quitScriptAnswered quits only on 1, so closing
    // the alert (-1) keeps editing.
    return {std::string(unsavedChangesMessage),
            config.quitInfo,
            {"Keep editing", "Quit without saving"},
            false,
            0};
}

void ShellCore::launched() {
    if (!config_.usesStartupLock) {
        launchBackend(nullptr);
        return;
    }
    host_.acquireGate([weak = weak_from_this()](LocalServiceStartupGate::Result result) {
        // Without the shell, a held gate is released as the result goes away.
        if (auto self = weak.lock()) self->gateArrived(std::move(result));
    });
}

void ShellCore::gateArrived(LocalServiceStartupGate::Result result) {
    if (auto* error = std::get_if<StartupGateError>(&result)) {
        fail(std::string(coordinationFailedPrefix) + error->localizedDescription);
        return;
    }
    auto gate = std::get<std::shared_ptr<LocalServiceStartupGate>>(std::move(result));
    // A quit that began while the gate was pending releases it at once instead of launching.
    if (quitting_) {
        gate->release();
        return;
    }
    launchBackend(std::move(gate));
}

void ShellCore::launchBackend(std::shared_ptr<LocalServiceStartupGate> gate) {
    // The gate is stored before any failure check, so fail() below still releases it.
    startupGate_ = std::move(gate);
    const auto resources = host_.resourceFolder();
    if (!resources) {
        fail(std::string(resourcesMissingReason));
        return;
    }
    const auto launch = RuntimeLaunch::make(config_, *resources, host_.ownExecutable(),
                                            files::homeFolder(), environment_);
    std::weak_ptr<ShellCore> weak = weak_from_this();
    RuntimeHandlers handlers{[weak](std::string_view bytes) {
                                 if (auto self = weak.lock()) self->output(bytes);
                             },
                             [weak] {
                                 if (auto self = weak.lock()) self->runtimeEnded();
                             }};
    if (auto error = host_.launchRuntime(launch, std::move(handlers))) {
        fail(std::string(runtimeFailedPrefix) + *error);
        return;
    }
    log::line("Runtime started: " + launch.executable.string());
    // The timer is armed only after a successful launch; the ready token cancels it, otherwise
    // startupTimerFired fails with the timeout reason.
    host_.armStartupTimer(config_.startupSeconds);
}

void ShellCore::output(std::string_view bytes) {
    if (quitting_) return;
    // Nothing else happens until the scanner reports the ready token.
    if (!scanner_.feed(bytes)) return;
    ready_ = true;
    host_.cancelStartupTimer();
    releaseGate();
    log::line("Runtime ready: " + config_.address);
    if (pendingLink_) {
        const DeepLink link = std::move(*pendingLink_);
        pendingLink_.reset();
        open(link);
        return;
    }
    host_.loadPage(config_.address);
}

void ShellCore::openLinks(const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
        if (auto link = parseDeepLink(config_, text)) open(*link);
    }
}

void ShellCore::open(const DeepLink& link) {
    host_.bringForward();
    const auto page = deepLinkPage(config_.address, link);
    if (!ready_) {
        log::line("Link kept until ready: " + page);
        // Each early link overwrites the one before, so two links before readiness open only the
        // second.
        pendingLink_ = link;
        return;
    }
    log::line("Link opened: " + page);
    host_.loadPage(page);
}

void ShellCore::quitRequested() {
    if (quitCheck_ == QuitCheck::askingUser) return;
    if (quitCheck_ == QuitCheck::waitingForPage) {
        // A page at work answers soon, and a quick second request (a double click, a key
        // pressed twice) must not skip its question.
        if (now_() - pageAsked_ < pageSilenceMillis) {
            log::line("Quit request ignored: the page has not answered yet");
            return;
        }
        // As "Quit without saving": the desktop offers no force-quit for a program whose
        // main loop still runs.
        log::line("Quit while the page had not answered");
        quitCheck_ = QuitCheck::none;
        host_.terminate();
        return;
    }
    // No question is asked when already failing, before readiness, or with an empty quit script,
    // as in Lyrrow's config.
    if (quitting_ || !ready_ || config_.quitScript.empty()) {
        host_.terminate();
        return;
    }
    quitCheck_ = QuitCheck::waitingForPage;
    // With pageSilenceMillis at 3000, a second request 1000 ms after this is ignored, and one 3500
    // ms after terminates.
    pageAsked_ = now_();
    host_.evaluateScript(config_.quitScript,
                         [weak = weak_from_this()](desktop::ScriptValue result) {
                             if (auto self = weak.lock()) self->quitScriptAnswered(result);
                         });
}

void ShellCore::quitScriptAnswered(const desktop::ScriptValue& result) {
    // An answer after the program was told to end asks nothing more.
    if (quitCheck_ != QuitCheck::waitingForPage) return;
    // Only a true (or 1) holds the quit back; anything else, an error included, quits.
    bool quit = !result.readsTrue();
    if (!quit) {
        // While the modal alert is up, askingUser makes quitRequested ignore further requests.
        quitCheck_ = QuitCheck::askingUser;
        quit = host_.showAlert(unsavedChangesAlert(config_)) == 1;
    }
    quitCheck_ = QuitCheck::none;
    if (quit) host_.terminate();
}

void ShellCore::runtimeEnded() {
    if (quitting_) return;
    // A runtime that exits before the ready token was seen gets couldNotStartReason instead of
    // stoppedReason.
    fail(ready_ ? config_.stoppedReason : config_.couldNotStartReason);
}

void ShellCore::startupTimerFired() {
    fail(config_.timeoutReason);
}

void ShellCore::fail(const std::string& reason) {
    if (quitting_) return;
    // Set before the modal alert, so the runtime ending or another fail during it returns early.
    quitting_ = true;
    host_.cancelStartupTimer();
    releaseGate();
    host_.showAlert(fatalAlert(config_, reason));
    // The quit check lets a quitting shell end at once.
    host_.terminate();
}

void ShellCore::willTerminate() {
    // Set first, so output and runtime-end callbacks arriving during shutdown are ignored.
    quitting_ = true;
    host_.cancelStartupTimer();
    releaseGate();
    host_.stopReading();
    host_.closeRuntimeInput();
    host_.signalRuntime();
}

void ShellCore::releaseGate() {
    // With no gate held this returns, so readiness, fail and termination together release it at
    // most once.
    if (!startupGate_) return;
    startupGate_->release();
    startupGate_.reset();
}

}  // namespace tolvane::shells
