/*
 * Forces both of the server's ports to 0 and gives it a LoopMainQueue that the constructor drains
 * itself, since ready is reported through that queue. The constructor returns once ready was
 * counted, an error was recorded, or the rounds ran out, so a test should check readyCount or
 * errors.
 */
#pragma once
// A real LocalServer on ephemeral loopback ports with a fixture web folder.
#include <gtest/gtest.h>

#include <thread>

#include "core/queues.hpp"
#include "server/local_server.hpp"
#include "support/http_client.hpp"
#include "support/test_env.hpp"

namespace tolvane::testing {

// Its port is not the one this fixture binds, which is chosen at start.
inline const char* kOwnHost = "Host: 127.0.0.1:8766\r\n";

struct RunningServer {
    TempFolder dist;
    std::shared_ptr<LoopMainQueue> mainQueue = std::make_shared<LoopMainQueue>();
    std::shared_ptr<LocalServer> server;
    int readyCount = 0;
    std::vector<std::string> errors;

    explicit RunningServer(ServerComponents components = {}, ServerConfig config = {}) {
        dist.write("index.html", "<HTML lang='en' data-appearance='light'><body>x</body></html>");
        dist.write("style.css", "body{color:red}\n");
        // The explicit length keeps the bytes past the embedded NUL.
        dist.write("header-mark.png", std::string("\x89PNG\r\n\x1a\n\0\x01", 10));
        config.loopbackPort = 0;
        config.lanPort = 0;
        config.mainQueue = mainQueue;
        server = LocalServer::create(dist.path(), std::move(components), config);
        server->start([this] { ++readyCount; },
                      [this](std::string text) { errors.push_back(std::move(text)); });
        // Ready is reported through the main queue, after the port is known.
        for (int i = 0; i < 2500 && readyCount == 0 && errors.empty(); ++i) {
            mainQueue->drain();
            if (readyCount == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::uint16_t port() const { return server->boundLoopbackPort(); }
    // Takes complete raw request bytes; reads until close or the default timeout.
    Reply get(const std::string& request) { return parseReply(exchange(port(), request).bytes); }
};

}  // namespace tolvane::testing
