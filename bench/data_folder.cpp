// The main program of the benchmarks that write state files: it takes "--data-folder=PATH"
// out of the arguments before Google Benchmark reads them.
#include "data_folder.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <system_error>

#include "core/files.hpp"

namespace tolvane::bench {

// Set once by main, before any benchmark runs.
std::filesystem::path& base() {
    static std::filesystem::path folder;
    return folder;
}

std::filesystem::path freshDataFolder(std::string_view name) {
    std::string pattern = (base() / name).string() + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror(pattern.c_str());
        std::exit(1);
    }
    return pattern;
}

}  // namespace tolvane::bench

int main(int argc, char** argv) {
    constexpr std::string_view option = "--data-folder=";
    auto& folder = tolvane::bench::base();
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.substr(0, option.size()) == option) {
            folder = argument.substr(option.size());
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (folder.empty()) folder = tolvane::files::executableFolder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::printf("data folder: %s\n", folder.c_str());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
