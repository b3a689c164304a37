#pragma once
// A transport that keeps every exchange and lets the test answer it later, as the real client
// does: never from inside the call that sent it.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http_client.hpp"
#include "net/handler.hpp"

namespace tolvane::testing {

inline HttpReply reply(int status, std::string body = {}) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

inline HttpReply failed(HttpReply::Failure why = HttpReply::Failure::refused) {
    HttpReply r;
    r.failure = why;
    return r;
}

class FakeTransport {
  public:
    using Script = std::function<HttpReply(const HttpExchange&)>;

    HttpTransport transport() {
        return [this](HttpExchange exchange, HttpCompletion completion) {
            std::lock_guard lock(mutex_);
            sent_.push_back(exchange);
            waiting_.emplace_back(std::move(exchange), std::move(completion));
        };
    }

    // Answers waiting exchanges in the order they were sent, and those they lead to, until
    // none is left.
    void answerAll(const Script& script) {
        while (auto next = take()) next->second(script(next->first));
    }
    // Answers the exchanges waiting now, newest first.
    void answerInReverse(const Script& script) {
        std::deque<std::pair<HttpExchange, HttpCompletion>> now;
        {
            std::lock_guard lock(mutex_);
            now.swap(waiting_);
        }
        for (auto it = now.rbegin(); it != now.rend(); ++it) it->second(script(it->first));
    }

    std::vector<HttpExchange> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }
    // Takes the waiting exchanges out, for a test that answers them itself.
    std::deque<std::pair<HttpExchange, HttpCompletion>> takeAll() {
        std::lock_guard lock(mutex_);
        return std::exchange(waiting_, {});
    }

  private:
    std::optional<std::pair<HttpExchange, HttpCompletion>> take() {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) return std::nullopt;
        auto next = std::move(waiting_.front());
        waiting_.pop_front();
        return next;
    }

    std::mutex mutex_;
    std::vector<HttpExchange> sent_;
    std::deque<std::pair<HttpExchange, HttpCompletion>> waiting_;
};

// Keeps what a completion was given.
struct Captured {
    int calls = 0;
    Answer answer;
    Completion completion() {
        return [this](Answer a) {
            ++calls;
            answer = std::move(a);
        };
    }
};

// A request from the game master's own page on the loopback listener.
inline Request pageRequest(std::string method, std::string path, std::string body = {}) {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.body = std::move(body);
    request.local = true;
    request.headers = {{"host", "127.0.0.1:8766"},
                       {"origin", "http://127.0.0.1:8766"},
                       {"x-tolvane-fraymark", "1"},
                       {"content-type", "application/json"}};
    return request;
}

}  // namespace tolvane::testing
