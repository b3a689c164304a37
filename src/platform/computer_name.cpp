/*
 * Finds a human-readable computer name: first the pretty host name in the machine-info file, then
 * the system host name, then a fixed fallback.
 */
#include "platform/computer_name.hpp"

#include <unistd.h>

#include "core/files.hpp"
#include "core/text.hpp"

namespace tolvane {

std::string prettyHostName(std::string_view machineInfo) {
    std::string_view rest = machineInfo;
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    std::string found;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        line = text::trimSpaces(line);
        if (!text::startsWith(line, key)) continue;
        std::string_view value = line.substr(key.size());
        const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                            value.back() == value.front();
        const char quote = quoted ? value.front() : '\0';
        if (quoted) value = value.substr(1, value.size() - 2);
        // Clearing here makes the last matching line win. Example: the value "Den \"A\"" loses its
        // outer quotes and each backslash escape, giving Den "A"; inside single quotes, 'a\b'
        // stays a\b.
        found.clear();
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Inside single quotes a backslash is an ordinary character.
            if (value[i] == '\\' && i + 1 < value.size() && quote != '\'') ++i;
            found += value[i];
        }
    }
    if (!text::isValidUtf8(found)) return {};
    return std::string(text::trimSpacesAndNewlines(found));
}

std::string computerName() {
    auto info = files::readRegularFile("/etc/machine-info", 64 * 1024);
    std::string name = info.bytes ? prettyHostName(*info.bytes) : std::string();
    if (name.empty()) {
        char buffer[256] = {};
        // Passing one byte less than the buffer keeps its last zero in place, so a truncated name
        // still ends in a terminator.
        if (::gethostname(buffer, sizeof buffer - 1) == 0) name = buffer;
    }
    if (name.empty()) name = "computer";
    return name;
}

}  // namespace tolvane
