#pragma once
// How a shell starts its runtime: the executable, its one argument, its working folder and
// an environment that replaces the shell's own entirely.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shells/shell_config.hpp"

namespace tolvane::shells {

using Environment = std::vector<std::pair<std::string, std::string>>;

// A variable of the shell's own environment, or nothing when it has none of that name.
using VariableLookup = std::function<std::optional<std::string>(std::string_view name)>;
VariableLookup processEnvironment();

struct RuntimeLaunch {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    std::filesystem::path workingFolder;
    Environment environment;

    // PATH, HOME and the own-executable variable, then each pass-through variable the shell
    // has (an empty value passes as empty); nothing else of the shell's environment.
    static RuntimeLaunch make(const ShellConfig& config, const std::filesystem::path& resources,
                              const std::filesystem::path& ownExecutable,
                              const std::filesystem::path& home, const VariableLookup& lookup);

    static constexpr const char* runtimePath = "runtime/node";
    static constexpr const char* searchPath = "/usr/bin:/bin";
};

}  // namespace tolvane::shells
