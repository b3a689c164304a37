// Tolvane Lyrrow's executable. Run with "--keychain-read" it is its voice server's key
// reader and never loads the desktop libraries, which would cost it most of its start-up;
// otherwise it becomes the voice window, tolvane-lyrrow-windowed beside it.
#include <cstring>
#include <iostream>

#include "core/files.hpp"
#include "shells/keychain_helper.hpp"

int main(int argc, char** argv) {
    if (tolvane::shells::keychainModeRequested(argc, argv))
        tolvane::shells::runKeychainHelper(argv[1]);
    const auto windowed = tolvane::files::executableFolder() / "tolvane-lyrrow-windowed";
    const int error = tolvane::files::replaceProcess(windowed, argv);
    std::cerr << "Tolvane Lyrrow cannot start its window (" << windowed.string() << ": "
              << std::strerror(error) << ").\n";
    return 1;
}
