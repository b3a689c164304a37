#pragma once
// Where the benchmarks that write state files make their folders: "--data-folder=PATH" on the
// command line, else the folder that holds the benchmark program, in the build tree on the
// build's disk (a tmpfs would hide what forcing a write to disk costs).
#include <filesystem>
#include <string_view>

namespace tolvane::bench {

// The data folder.
std::filesystem::path& base();
// A new, empty folder in the data folder, its name beginning with `name`.
std::filesystem::path freshDataFolder(std::string_view name);

}  // namespace tolvane::bench
