// Tolvane Lyrrow's executable. Run with "--keychain-read" it is the voice server's key
// reader and never loads the desktop libraries, which would cost it most of its start-up.
#include <iostream>

#include "shells/keychain_helper.hpp"

int main(int argc, char** argv) {
    if (tolvane::shells::keychainModeRequested(argc, argv))
        tolvane::shells::runKeychainHelper(argv[1]);
    std::cerr << "Tolvane Lyrrow: the voice window is not part of this build; only "
                 "--keychain-read is.\n";
    return 1;
}
