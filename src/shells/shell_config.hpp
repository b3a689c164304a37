#pragma once
// The values that make a companion shell Tolvane Mirelot, Tolvane Pellucar or Tolvane Lyrrow:
// names, the runtime's script and environment, its ready token and the reasons of the one
// alert that ends a shell.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::shells {

// What a link to the program opens: a creature record of a library, or a treasure item.
enum class LinkKind { none, record, item };
// What the page's rules reference opens: a window of our own, or the default PDF program.
enum class RulesRoute { none, window, defaultApplication };
// The files a page's file input may choose.
enum class ImageTypes { none, pngJpegWebp, anyImage };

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

    // Links handed to the program: "<linkScheme>://<linkHost>/<UUID>..." (both compared
    // case-insensitively).
    LinkKind links = LinkKind::none;
    std::string linkScheme;
    std::string linkHost;
    // The page's answer to "unsaved changes?" before quitting; empty: no quit check.
    std::string quitScript;
    std::string quitInfo;
    // The page's alert and confirm dialogs and file inputs are shown to the user.
    bool pageDialogs = false;
    ImageTypes imageTypes = ImageTypes::none;
    // Downloads: the hidden file beside the destination is prefix + UUID + suffix.
    std::string downloadPrefix;
    std::string downloadSuffix;
    std::optional<std::string> proposedDownloadName;  // instead of the page's suggestion
    std::string saveFailedTitle;
    // Navigation: the own origin's port, the rules route, and whether a local address needs a
    // target frame (new-window actions to it go to the browser).
    int port = 0;
    RulesRoute rules = RulesRoute::none;
    bool localNeedsTargetFrame = true;
    // The voice shell: closing its window only hides it, its page may ask for the microphone
    // and keeps running while hidden.
    bool closeHides = false;
    bool microphone = false;
    std::vector<std::string> backgroundPreferences;  // turned off where WebKit has them
    std::string activityReason;
    // The executable the runtime is told of, beside this one; empty: this one.
    std::string launcher;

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
inline constexpr std::string_view unsavedChangesMessage = "Your library has unsaved changes";

}  // namespace tolvane::shells
