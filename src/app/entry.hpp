#pragma once
#include <filesystem>

#include "server/local_server.hpp"

namespace tolvane {

// True when some argument is exactly "--serve-only".
bool headlessRequested(int argc, char** argv);

// The web interface's folder: "dist" beside the program, else the installed share folder.
std::filesystem::path webFolder();

// The components the server is built with in this program.
ServerComponents defaultComponents();

// The server's configuration in this program: the fixed ports, with the services announced.
ServerConfig defaultConfig(std::shared_ptr<MainQueue> mainQueue);

// The windowed program; returns the exit status.
int runWindowed(int argc, char** argv);

}  // namespace tolvane
