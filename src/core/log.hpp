#pragma once
// One log line per event, through syslog; tests swap the sink to read the lines.
#include <exception>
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

// What a caught exception says, for a log line: its what(), or "unknown" for anything else
// that was thrown.
std::string describe(std::exception_ptr error);

// Logs "<what> failed: <describe>" for the exception being handled; only inside a catch.
void failed(std::string_view what);

}  // namespace tolvane::log
