// The entry point of a companion shell's window; TOLVANE_SHELL names its table.
#include "core/log.hpp"
#include "shells/app_delegate.hpp"

int main(int argc, char** argv) {
    // Alerts and events are also seen on a terminal (and by the tests).
    tolvane::log::alsoToStandardError(true);
    tolvane::shells::AppDelegate delegate(tolvane::shells::ShellConfig::TOLVANE_SHELL());
    return delegate.run(argc, argv);
}
