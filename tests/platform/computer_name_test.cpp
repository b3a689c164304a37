/*
 * Checks that the pretty host name is read from machine-info text. Quotes and escapes are undone,
 * a blank, commented or missing entry gives an empty name, and the last of repeated keys wins. The
 * computer's own name is never empty.
 */
#include "platform/computer_name.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(ComputerName, PrettyNameFromMachineInfo) {
    struct Case {
        const char* info;
        const char* name;
    } cases[] = {
        {"PRETTY_HOSTNAME=Table\n", "Table"},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ann's Laptop\"\nDEPLOYMENT=x\n", "Ann's Laptop"},
        {"PRETTY_HOSTNAME='Back\\slash'", "Back\\slash"},
        {"PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"", "Say \"hi\""},
        {"PRETTY_HOSTNAME=  \n", ""},
        {"# PRETTY_HOSTNAME=Commented\n", ""},
        {"PRETTY_HOSTNAME=One\nPRETTY_HOSTNAME=Two\n", "Two"},
        {"PRETTY_HOSTNAME=\xFF\xFE", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prettyHostName(c.info), c.name) << c.info;
    }
}

TEST(ComputerName, AlwaysSomething) {
    EXPECT_FALSE(computerName().empty());
}

}  // namespace
}  // namespace tolvane
