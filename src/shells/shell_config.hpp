#pragma once
// The values that make a companion shell Tolvane Mirelot, Tolvane Pellucar or Tolvane Lyrrow:
// names, the runtime's script and environment, its ready token and the reasons of the one
// alert that ends a shell.
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::shells {

struct ShellConfig {
    std::string name;           // "Tolvane Mirelot": window title, alerts, help
    std::string shortName;      // "Mirelot": the program's own data folders
    std::string appID;          // "com.tolvane.mirelot"
    std::string resourceName;   // "tolvane-mirelot": share/<resourceName> holds the resources
    std::string address;        // where the page is loaded from
    std::string script;         // relative to the resources, the runtime's only argument
    std::string workingFolder;  // relative to the resources
    std::string ownExecutableVariable;
    std::vector<std::string> passThrough;  // in this order
    std::string readyToken;
    int startupSeconds = 30;
    bool usesStartupLock = true;
    std::string helpID;
    std::string autosaveName;  // the window size is kept under this name
    std::string timeoutReason;
    std::string stoppedReason;
    std::string couldNotStartReason;

    std::string fatalTitle() const { return name + " could not continue"; }

    static ShellConfig mirelot();
    static ShellConfig pellucar();
    static ShellConfig lyrrow();
};

// Reasons every shell may give.
inline constexpr std::string_view resourcesMissingReason = "The app’s resources are missing.";
inline constexpr std::string_view runtimeFailedPrefix = "The bundled runtime could not start: ";
inline constexpr std::string_view coordinationFailedPrefix =
    "Local service startup could not be coordinated: ";

}  // namespace tolvane::shells
