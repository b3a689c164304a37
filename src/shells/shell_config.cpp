/*
 * Builds the three shells' configurations. Mirelot and Pellucar come from one shared library
 * template and then differ in link kind, link host, accepted image types and rules route. Lyrrow
 * is filled in by hand with a longer start-up wait, no start-up lock, windows that hide on close,
 * microphone use and background preferences.
 */
#include "shells/shell_config.hpp"

#include <string>

namespace tolvane::shells {

namespace {

// The creature and treasure libraries differ only in their names, port and data variable.
ShellConfig library(const std::string& shortName, const std::string& lower,
                    const std::string& upper, const std::string& port) {
    ShellConfig c;
    c.name = "Tolvane " + shortName;
    c.shortName = shortName;
    c.appID = "com.tolvane." + lower;
    c.resourceName = "tolvane-" + lower;
    c.address = "http://127.0.0.1:" + port;
    c.script = "suite/apps/" + lower + "/server.mjs";
    c.workingFolder = "suite/apps/" + lower;
    c.ownExecutableVariable = upper + "_NATIVE";
    c.passThrough = {upper + "_DATA_DIR", "TOLVANE_APPEARANCE_FILE"};
    c.readyToken = shortName + " ready: " + c.address;
    c.startupSeconds = 30;
    c.usesStartupLock = true;
    c.helpID = lower;
    c.autosaveName = shortName + "Window";
    c.timeoutReason =
        "The local library server took too long to start. Reopen " + c.name + " to try again.";
    c.stoppedReason = "The local library server stopped. Reopen " + c.name + " to continue.";
    c.couldNotStartReason = "The local library server could not start. Quit any other copy of " +
                            c.name + ", then try again.";
    c.linkScheme = "tolvane-" + lower;
    // The optional call tolerates a page without the function, and `|| false` turns its undefined
    // into false, which lets the quit go ahead, since only a true answer holds it back.
    c.quitScript = "window." + lower + "HasUnsavedChanges?.() || false";
    c.quitInfo = "Return to " + shortName + " and choose Save to keep your changes.";
    c.pageDialogs = true;
    // For Mirelot, a download's hidden file beside the destination is ".mirelot-" + UUID +
    // ".download".
    c.downloadPrefix = "." + lower + "-";
    c.downloadSuffix = ".download";
    c.saveFailedTitle = "The file could not be saved";
    // The port is parsed from the same text that built the address, so the two cannot disagree:
    // "3218" gives 3218.
    c.port = std::stoi(port);
    c.localNeedsTargetFrame = true;
    return c;
}

}  // namespace

ShellConfig ShellConfig::mirelot() {
    auto c = library("Mirelot", "mirelot", "MIRELOT", "3218");
    c.links = LinkKind::record;
    c.linkHost = "record";
    c.imageTypes = ImageTypes::pngJpegWebp;
    c.rules = RulesRoute::window;
    return c;
}

ShellConfig ShellConfig::pellucar() {
    auto c = library("Pellucar", "pellucar", "PELLUCAR", "3219");
    c.links = LinkKind::item;
    c.linkHost = "item";
    c.imageTypes = ImageTypes::anyImage;
    c.rules = RulesRoute::defaultApplication;
    return c;
}

ShellConfig ShellConfig::lyrrow() {
    ShellConfig c;
    c.name = "Tolvane Lyrrow";
    c.shortName = "Lyrrow";
    c.appID = "com.tolvane.lyrrow";
    c.resourceName = "tolvane-lyrrow";
    c.address = "http://127.0.0.1:3211";
    c.script = "app/macos/server.mjs";
    c.workingFolder = "app";
    c.ownExecutableVariable = "MURMUREL_NATIVE";
    c.passThrough = {"TOLVANE_APPEARANCE_FILE"};
    c.readyToken = "MURMUREL_READY";
    // This is 150 seconds instead of the template's 30, and with no start-up lock, launched()
    // starts the runtime at once without acquiring a gate.
    c.startupSeconds = 150;
    c.usesStartupLock = false;
    c.helpID = "lyrrow";
    c.autosaveName = "MurmurelWindow";
    c.timeoutReason =
        "The local voice server took too long to start. Reopen Tolvane Lyrrow to try again.";
    c.stoppedReason = "The local voice server stopped. Reopen Tolvane Lyrrow to continue.";
    c.couldNotStartReason =
        "The local voice server could not start. Quit any other copy of Tolvane Lyrrow, then "
        "try again.";
    c.downloadPrefix = ".murmurel-";
    c.downloadSuffix = ".wav";
    c.proposedDownloadName = "murmurel.wav";
    c.saveFailedTitle = "The audio could not be saved";
    // Here the port is written twice, in the address and as this number, so changing one needs the
    // other.
    c.port = 3211;
    c.localNeedsTargetFrame = false;
    c.closeHides = true;
    c.microphone = true;
    c.backgroundPreferences = {"pageVisibilityBasedProcessSuppressionEnabled",
                               "hiddenPageDOMTimerThrottlingEnabled"};
    c.activityReason = "Lyrrow reads aloud for Ostrel in the background";
    // The key reader must not load the desktop libraries: the runtime runs the small one.
    c.launcher = "tolvane-lyrrow";
    return c;
}

}  // namespace tolvane::shells
