// Built when the desktop libraries are not present: only the headless server is available.
#include <iostream>

#include "app/entry.hpp"

namespace tolvane {

int runWindowed(int, char**) {
    std::cerr << "This build has no windows; start it with --serve-only.\n";
    return 1;
}

}  // namespace tolvane
