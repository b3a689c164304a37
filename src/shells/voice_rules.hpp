#pragma once
// What the voice shell adds: its page may ask for the microphone, and stays running while
// hidden.
#include <string>
#include <string_view>
#include <vector>

#include "desktop/alert_text.hpp"
#include "shells/shell_config.hpp"

namespace tolvane::shells {

// The user is asked only when the page is the program's own (http://127.0.0.1:<port>) and
// the request is for the microphone alone; everything else is refused.
bool microphoneMayAsk(const ShellConfig& config, std::string_view pageURL, bool audio, bool video);
desktop::AlertText microphoneAlert(const ShellConfig& config);

// The WebKit feature for a preference key: its first letter in upper case, with and then
// without a trailing "Enabled" (the names WebKitGTK lists).
std::vector<std::string> featureCandidates(std::string_view preferenceKey);

}  // namespace tolvane::shells
