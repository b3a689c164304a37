/*
 * Decides whether a page's media request may reach the user, builds the microphone question, and
 * turns a preference key into the WebKit feature names to try.
 */
#include "shells/voice_rules.hpp"

#include "core/url.hpp"

namespace tolvane::shells {

bool microphoneMayAsk(const ShellConfig& config, std::string_view pageURL, bool audio, bool video) {
    if (!config.microphone || !audio || video) return false;
    const auto origin = url::origin(pageURL);
    return origin && origin->scheme == "http" && origin->host == "127.0.0.1" &&
           origin->port == config.port;
}

desktop::AlertText microphoneAlert(const ShellConfig& config) {
    return {"Allow " + config.name + " to use the microphone?",
            "The voice page asks to listen through the microphone.",
            {"Don't Allow", "Allow"},
            false};
}

std::vector<std::string> featureCandidates(std::string_view preferenceKey) {
    if (preferenceKey.empty()) return {};
    std::string name(preferenceKey);
    // Only an ASCII lower-case first letter is raised: "mediaStreamEnabled" gives
    // "MediaStreamEnabled" and then "MediaStream".
    if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    std::vector<std::string> candidates{name};
    constexpr std::string_view suffix = "Enabled";
    // The size test is strict, so a key that is just "enabled" gives only "Enabled", never an
    // empty name.
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        candidates.push_back(name.substr(0, name.size() - suffix.size()));
    return candidates;
}

}  // namespace tolvane::shells
