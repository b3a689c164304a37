/*
 * Builds the description of how a shell starts its runtime from its config, resource folder, own
 * executable and home folder, and supplies the default lookup that reads the process's own
 * environment.
 */
#include "shells/runtime_launch.hpp"

#include <cstdlib>

namespace tolvane::shells {

VariableLookup processEnvironment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

RuntimeLaunch RuntimeLaunch::make(const ShellConfig& config, const std::filesystem::path& resources,
                                  const std::filesystem::path& ownExecutable,
                                  const std::filesystem::path& home, const VariableLookup& lookup) {
    RuntimeLaunch launch;
    launch.executable = resources / runtimePath;
    launch.arguments = {(resources / config.script).string()};
    launch.workingFolder = resources / config.workingFolder;
    // PATH is fixed to searchPath rather than taken from the shell, so the runtime finds commands
    // only under /usr/bin and /bin.
    launch.environment = {{"PATH", searchPath},
                          {"HOME", home.string()},
                          {config.ownExecutableVariable, ownExecutable.string()}};
    for (const auto& name : config.passThrough) {
        // A variable the lookup reports absent is left out, while one set to an empty string still
        // passes, in passThrough order after the three fixed ones.
        if (auto value = lookup(name)) launch.environment.emplace_back(name, std::move(*value));
    }
    return launch;
}

}  // namespace tolvane::shells
