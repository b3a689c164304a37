#include "shells/shell_config.hpp"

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
    return c;
}

}  // namespace

ShellConfig ShellConfig::mirelot() {
    return library("Mirelot", "mirelot", "MIRELOT", "3218");
}

ShellConfig ShellConfig::pellucar() {
    return library("Pellucar", "pellucar", "PELLUCAR", "3219");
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
    return c;
}

}  // namespace tolvane::shells
