#pragma once
// One log line per event, through syslog; tests swap the sink to read the lines.
#include <functional>
#include <string>
#include <string_view>

namespace tolvane::log {

using Sink = std::function<void(std::string_view)>;

// Never throws: a sink that fails loses the line, not the caller's work.
void line(std::string_view text) noexcept;

// Replaces the sink (nothing restores syslog); returns the previous one.
Sink setSink(Sink sink);

// Also copies every line to standard error (the programs do this when run from a terminal).
void alsoToStandardError(bool enabled);

// Logs "<what> failed: <reason>" for the exception being handled, its what() or "unknown" for
// anything else that was thrown; only inside a catch. Allocates nothing and never throws, so
// that a backstop cannot fail while it reports (a long line is cut).
void failed(std::string_view what) noexcept;

}  // namespace tolvane::log
