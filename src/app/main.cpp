// The main program: the game master's desktop program, or with "--serve-only" the local
// server alone, without any window.
#include <malloc.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "app/entry.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/queues.hpp"
#include "server/local_server.hpp"

namespace tolvane {

bool headlessRequested(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--serve-only") return true;
    }
    return false;
}

std::filesystem::path webFolder() {
    const auto here = files::executableFolder();
    std::error_code ec;
    for (const auto& candidate :
         {here / "dist", here / ".." / "share" / "tolvane-fraymark" / "dist"}) {
        if (std::filesystem::is_directory(candidate, ec)) return candidate.lexically_normal();
    }
    return here / "dist";
}

[[noreturn]] void runHeadless() {
    // Someone in a terminal sees why port 8767 or 8768 did not open.
    log::alsoToStandardError(true);
    auto mainQueue = std::make_shared<LoopMainQueue>();
    auto config = defaultConfig(mainQueue);
    // The server lives until the process is killed.
    static const auto& server = *new std::shared_ptr<LocalServer>(
        LocalServer::create(webFolder(), defaultComponents, config));
    server->start([] { std::cout << "Tolvane Fraymark ready at " << appURL << '\n'
                                 << std::flush; },
                  [](std::string text) {
                      std::cerr << text << '\n' << std::flush;
                      // Leave without running destructors while the server thread is still working.
                      std::_Exit(1);
                  });
    mainQueue->runForever();
}

}  // namespace tolvane

int main(int argc, char** argv) {
    // Threads that outlive main (the display queue, the HTTP client's workers) hash and
    // connect until the process is gone: OpenSSL keeps its state instead of freeing it in an
    // exit handler. The first initialisation decides, so it comes before anything else.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // Request bodies and files of a megabyte or more get pages of their own, which go back to
    // the system when freed: a burst of large requests does not leave the heap grown for good.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    std::signal(SIGPIPE, SIG_IGN);
    if (tolvane::headlessRequested(argc, argv)) tolvane::runHeadless();
    return tolvane::runWindowed(argc, argv);
}
