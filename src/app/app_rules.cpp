/*
 * Holds the program's fixed policy as plain functions, with no GTK: the window layouts, origin
 * checks on page addresses, the "gmActivity" state change, where Dravell is looked for, alert
 * texts and menu entries. GmActivity passes its held_ flag to gmActivityStep and carries out the
 * returned step through its ActivityHold. terminateProgram ends a held activity before it runs the
 * server steps.
 */
#include "app/app_rules.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvane {

namespace {

// The host and port that message and media checks require; the window pages below spell out the
// same values.
constexpr std::string_view appHost = "127.0.0.1";
constexpr int appPort = 8766;

}  // namespace

WindowLayout AppRules::gmWindow() {
    return {"Tolvane Fraymark \u2014 Game Master", 1400, 850, 640, 500, "http://127.0.0.1:8766"};
}

WindowLayout AppRules::playerWindow() {
    return {"Tolvane Fraymark \u2014 Player Display", 1100, 850, 640, 500,
            "http://127.0.0.1:8766/?view=player"};
}

// Compares only the host and port, not the scheme as mediaDecision does. An address that yields no
// origin is refused.
bool AppRules::messageAccepted(bool mainFrame, std::string_view pageURL) {
    if (!mainFrame) return false;
    const auto origin = pageOrigin(pageURL);
    return origin && origin->host == appHost && origin->port == appPort;
}

// Outcomes for messages from the game master's view: true while not held gives begin, any other
// body while held gives end, and everything else gives none. Messages from other views never
// change the state.
ActivityStep AppRules::gmActivityStep(bool held, bool fromGmView, const MessageBody& body) {
    if (!fromGmView) return ActivityStep::none;
    if (body.readsTrue()) return held ? ActivityStep::none : ActivityStep::begin;
    return held ? ActivityStep::end : ActivityStep::none;
}

bool AppRules::windowOpenAllowed(std::string_view url) {
    const auto origin = pageOrigin(url);
    return origin && origin->host == appHost;
}

MediaDecision AppRules::mediaDecision(std::string_view pageURL, bool fromGmView, bool mainFrame,
                                      bool audio, bool video) {
    const auto origin = pageOrigin(pageURL);
    const bool fromOurPage =
        origin && origin->scheme == "http" && origin->host == appHost && origin->port == appPort;
    // All five conditions must hold. A request for audio together with video gets deny.
    return fromOurPage && fromGmView && mainFrame && audio && !video ? MediaDecision::prompt
                                                                     : MediaDecision::deny;
}

std::vector<std::filesystem::path> AppRules::dravellCandidates(
    const std::filesystem::path& executable, const std::filesystem::path& home) {
    // Climbs three levels above the executable. For /a/b/c/fraymark the tree is /a, giving
    // /a/dravell/dist/tolvane-dravell.
    auto tree = executable;
    for (int i = 0; i < 3; ++i) tree = tree.parent_path();
    return {executable.parent_path() / "tolvane-dravell",
            tree / "dravell" / "dist" / "tolvane-dravell",
            "/usr/share/applications/com.tolvane.dravell.desktop",
            home / ".local" / "share" / "applications" / "com.tolvane.dravell.desktop"};
}

// Returns the first candidate in list order that passes `exists`, or nullopt when none does.
std::optional<std::filesystem::path> AppRules::firstExisting(
    const std::vector<std::filesystem::path>& candidates,
    const std::function<bool(const std::filesystem::path&)>& exists) {
    for (const auto& candidate : candidates) {
        if (exists(candidate)) return candidate;
    }
    return std::nullopt;
}

bool AppRules::launchCheck(const std::optional<std::filesystem::path>& webFolder,
                           const std::function<bool(const std::filesystem::path&)>& exists) {
    return webFolder && exists(*webFolder / "index.html");
}

desktop::AlertText AppRules::launchAlert() {
    return {"Tolvane Fraymark could not launch",
            "The app's files are missing. Rebuild the launcher.",
            {"OK"}};
}

desktop::AlertText AppRules::serverAlert(std::string_view failure) {
    return {"Tolvane Fraymark could not launch",
            "Could not start the local server. Another app may be using port 8766. Quit any "
            "existing Tolvane Fraymark launcher and try again.\n\n" +
                std::string(failure),
            {"OK"}};
}

desktop::AlertText AppRules::dravellAlert() {
    return {"Open Tolvane Dravell",
            "Launch Dravell from its download or install it beside Fraymark in Applications, "
            "then link your character.",
            {"OK"}};
}

desktop::AlertText AppRules::microphoneAlert() {
    return {"Allow Tolvane Fraymark to use the microphone?",
            "The game master's page asks to listen through the microphone.",
            {"Don't Allow", "Allow"},
            false};
}

// When the picture loads, the icon is set and the label stays empty; otherwise there is no icon
// and a text label is used.
StatusImage AppRules::statusImage(const std::filesystem::path& picture, bool loads) {
    if (loads) return {picture, ""};
    return {std::nullopt, "\u2694"};
}

std::vector<MenuEntry> AppRules::statusMenu() {
    return {{"Open Tolvane Fraymark", "app.open-gm", ""},
            {"Open Player Display", "app.open-player", ""},
            {"Quit Tolvane Fraymark", "app.quit", "<Primary>q"}};
}

std::vector<MenuEntry> AppRules::editMenu() {
    return desktop::editMenu();
}

std::vector<MenuEntry> AppRules::windowMenu() {
    return desktop::windowMenu();
}

std::vector<std::string> AppRules::menubarTitles() {
    return {std::string(appName), "Edit", "Window"};
}

void LoggingActivityHold::begin(std::string_view reason) {
    log::line("Activity begun: " + std::string(reason));
}

void LoggingActivityHold::end() {
    log::line("Activity ended");
}

// begin calls the hold before setting held_; end goes through endIfHeld, so the hold is ended at
// most once.
void GmActivity::message(bool fromGmView, const MessageBody& body) {
    switch (AppRules::gmActivityStep(held_, fromGmView, body)) {
        case ActivityStep::begin:
            hold_->begin(AppRules::activityReason);
            held_ = true;
            break;
        case ActivityStep::end:
            endIfHeld();
            break;
        case ActivityStep::none:
            break;
    }
}

// Safe to call repeatedly: when nothing is held it does nothing, as at termination after an ending
// message.
void GmActivity::endIfHeld() {
    if (!held_) return;
    hold_->end();
    held_ = false;
}

// Order: the activity first, then the loopback listener, the LAN listener and the display host.
// Each empty step is skipped.
void terminateProgram(GmActivity& activity, const std::optional<TerminationSteps>& server) {
    activity.endIfHeld();
    if (!server) return;
    if (server->cancelLoopbackListener) server->cancelLoopbackListener();
    if (server->cancelLanListener) server->cancelLanListener();
    if (server->shutdownDisplayHost) server->shutdownDisplayHost();
}

}  // namespace tolvane
