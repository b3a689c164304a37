#pragma once
// Applying the suite's appearance choice to a program, apart from the toolkit: which
// appearance a choice asks for, setting it only when it differs, and re-applying each time
// the program becomes active, registered once.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

enum class AppearanceMode { light, dark };

// The program object as the appearance sees it.
class AppearanceHost {
  public:
    virtual ~AppearanceHost() = default;
    // The appearance set on the program; nothing while it follows the system.
    virtual std::optional<AppearanceMode> appearance() const = 0;
    virtual void setAppearance(std::optional<AppearanceMode> mode) = 0;
    // Calls `observer` each time the program becomes active.
    virtual void observeBecomingActive(std::function<void()> observer) = 0;
};

class AppearanceApplier {
  public:
    // "light" and "dark" name their mode; anything else follows the system.
    static std::optional<AppearanceMode> targetFor(std::string_view choice);

    // Sets the target of the choice unless the program has it already; true when it set it.
    static bool apply(AppearanceHost& host, std::string_view choice);

    // Applies `choice()` now and, on the first call only, each time the program becomes active.
    void install(AppearanceHost& host, std::function<std::string()> choice);
    bool installed() const { return installed_; }

  private:
    bool installed_ = false;
};

}  // namespace tolvane
