#pragma once
// The computer's name as people see it: the pretty host name that the desktop's settings
// write to /etc/machine-info, else the host name, else "computer".
#include <string>
#include <string_view>

namespace tolvane {

std::string computerName();

// PRETTY_HOSTNAME of a machine-info file (shell-style, perhaps quoted); the last one counts.
// Empty when there is none or it is not UTF-8.
std::string prettyHostName(std::string_view machineInfo);

}  // namespace tolvane
