#pragma once
// A real server on loopback whose fight handoff and voice relay talk to fake siblings through
// the real loopback client; the client's completions are counted so that a test can wait for
// an exchange to have ended even when nobody is left to answer.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/http_client.hpp"
#include "handoff/fight_handoff.hpp"
#include "handoff/lyrrow_relay.hpp"
#include "support/running_server.hpp"

namespace tolvane::testing {

struct CountingClient {
    struct Count {
        std::mutex mutex;
        std::condition_variable changed;
        int ended = 0;  // guarded by mutex
    };
    std::shared_ptr<HttpClient> client = HttpClient::create();
    std::shared_ptr<Count> count = std::make_shared<Count>();

    HttpTransport transport() const {
        return [client = client, count = count](HttpExchange exchange, HttpCompletion done) {
            client->send(std::move(exchange), [count, done = std::move(done)](HttpReply reply) {
                done(std::move(reply));
                std::lock_guard lock(count->mutex);
                ++count->ended;
                count->changed.notify_all();
            });
        };
    }
    // Waits until `n` exchanges have ended and their completions have returned.
    bool waitEnded(int n, std::chrono::seconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock lock(count->mutex);
        return count->changed.wait_for(lock, timeout, [&] { return count->ended >= n; });
    }
};

inline ServerComponents linkedComponents(const CountingClient& client, std::string ostrelOrigin,
                                         std::vector<std::string> voiceOrigins,
                                         FraymarkFightHandoff::LinkFor linkFor = {}) {
    ServerComponents components;
    components.makeFights = [transport = client.transport(), ostrelOrigin, linkFor] {
        return std::make_shared<FraymarkFightHandoff>(ostrelOrigin, transport, linkFor);
    };
    components.lyrrow =
        std::make_shared<FraymarkLyrrowRelay>(std::move(voiceOrigins), client.transport());
    return components;
}

// The bytes of a request from the game master's page.
inline std::string pageBytes(const std::string& method, const std::string& path,
                             const std::string& body = {}) {
    std::string request = method + " " + path + " HTTP/1.1\r\n";
    request += "Host: 127.0.0.1:8766\r\nOrigin: http://127.0.0.1:8766\r\n";
    request += "X-Tolvane-Fraymark: 1\r\nContent-Type: application/json\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return request;
}

struct TimedReply {
    Reply reply;
    std::chrono::milliseconds elapsed;
};

inline TimedReply timedExchange(std::uint16_t port, const std::string& bytes) {
    auto start = std::chrono::steady_clock::now();
    auto raw = exchange(port, bytes, std::chrono::seconds(30));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return {parseReply(raw.bytes), elapsed};
}

}  // namespace tolvane::testing
