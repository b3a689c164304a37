#pragma once
// One log line per event, through syslog; tests swap the sink to read the lines.
#include <functional>
#include <string>
#include <string_view>

namespace tolvane::log {

using Sink = std::function<void(std::string_view)>;

void line(std::string_view text);

// Replaces the sink (nothing restores syslog); returns the previous one.
Sink setSink(Sink sink);

// Also copies every line to standard error (the programs do this when run from a terminal).
void alsoToStandardError(bool enabled);

}  // namespace tolvane::log
