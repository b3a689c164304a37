#pragma once
// What an alert says, apart from GTK, so that the texts are decided and tested without a
// display.
#include <string>
#include <vector>

namespace tolvane::desktop {

struct AlertText {
    std::string message;
    std::string info;
    std::vector<std::string> buttons{"OK"};
    bool warning = true;
    int defaultButton = -1;  // the button that Return presses; -1 for the last
    bool operator==(const AlertText&) const = default;
};

// "Alert: <message> | <informative text>" with line breaks written as "\n".
inline std::string alertLogLine(const AlertText& alert) {
    std::string line = "Alert: " + alert.message + " | ";
    for (char c : alert.info) {
        if (c == '\n')
            line += "\\n";
        else
            line += c;
    }
    return line;
}

}  // namespace tolvane::desktop
