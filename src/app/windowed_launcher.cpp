// The windowed program lives in its own executable beside this one, so that the headless
// server never loads GTK and WebKitGTK: they would cost it most of its start-up time and
// memory. Starting it replaces this process (same process id, same arguments).
#include <cerrno>
#include <cstring>
#include <iostream>

#include "app/entry.hpp"
#include "core/files.hpp"

namespace tolvane {

int runWindowed(int argc, char** argv) {
    const auto windowed = files::executableFolder() / "fraymark-windowed";
    const int error = files::replaceProcess(windowed, argv);
    std::cerr << "The windowed program cannot be started (" << windowed.string() << ": "
              << std::strerror(error) << "); start the server alone with --serve-only.\n";
    return 1;
}

}  // namespace tolvane
