#pragma once
// A link with a fake clock and a transport that keeps every exchange for the test to answer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/text.hpp"
#include "settings_link/ai_link.hpp"

namespace tolvane::testing {

inline const std::string kToken = "tsa1." + std::string(40, 'A');
inline const std::string kOtherToken = "tsa1." + std::string(41, 'b');

struct FakeTransport {
    struct Sent {
        HttpExchange exchange;
        HttpCompletion completion;
    };
    std::mutex mutex;
    std::vector<Sent> sent;
    // While set, sending throws (as a client that cannot take the exchange), keeping nothing.
    std::atomic<bool> throws{false};

    HttpTransport transport() {
        return [this](HttpExchange exchange, HttpCompletion completion) {
            if (throws) throw std::runtime_error("cannot send");
            std::lock_guard lock(mutex);
            sent.push_back({std::move(exchange), std::move(completion)});
        };
    }
    // Exchanges sent to a path of Settings, in order.
    std::vector<Sent*> to(const std::string& path) {
        std::lock_guard lock(mutex);
        std::vector<Sent*> found;
        for (auto& s : sent) {
            if (text::endsWith(s.exchange.url, path)) found.push_back(&s);
        }
        return found;
    }
    std::size_t count(const std::string& path) { return to(path).size(); }
    // Answers the last exchange sent to the path.
    void answer(const std::string& path, HttpReply reply) {
        auto found = to(path);
        ASSERT_FALSE(found.empty()) << "nothing sent to " << path;
        HttpCompletion completion = std::move(found.back()->completion);
        ASSERT_TRUE(completion) << "answered twice: " << path;
        completion(std::move(reply));
    }
};

inline HttpReply reply(int status, std::string body) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

inline HttpReply failure(HttpReply::Failure why) {
    HttpReply r;
    r.failure = why;
    return r;
}

inline Headers settingsHeaders() {
    return {{"host", "127.0.0.1:8766"},
            {"x-tolvane-settings-protocol", "1"},
            {"x-tolvane-settings-installation", "install-1"}};
}

inline Headers pageHeaders() {
    return {{"host", "127.0.0.1:8766"},
            {"x-tolvane-fraymark", "1"},
            {"origin", "http://127.0.0.1:8766"},
            {"content-type", "application/json"}};
}

struct LinkFixture : ::testing::Test {
    FakeTransport settings;
    std::atomic<std::int64_t> now{1'700'000'000'000};
    std::shared_ptr<FraymarkAILink> link = FraymarkAILink::create(
        "http://127.0.0.1:3220", settings.transport(), [this] { return now.load(); });

    // A request answered before handle() returns.
    Answer call(const std::string& method, const std::string& path, Headers headers,
                std::string body = "", bool local = true) {
        auto answer = start(method, path, std::move(headers), std::move(body), local);
        EXPECT_TRUE(answer->has_value()) << method << " " << path << " was not answered at once";
        return answer->value_or(Answer{0, {}});
    }

    // A request that may be answered later; the pointer fills in when it is.
    std::shared_ptr<std::optional<Answer>> start(const std::string& method, const std::string& path,
                                                 Headers headers, std::string body = "",
                                                 bool local = true) {
        auto answer = std::make_shared<std::optional<Answer>>();
        Request request;
        request.method = method;
        request.path = path;
        request.headers = std::move(headers);
        request.body = std::move(body);
        request.local = local;
        link->handle(request, [answer](Answer a) {
            EXPECT_FALSE(answer->has_value()) << "answered twice";
            *answer = std::move(a);
        });
        return answer;
    }

    Answer linkWith(const std::string& token) {
        return call("POST", "/api/settings/ai/link", settingsHeaders(),
                    Json{{"appId", "fraymark"}, {"token", token}}.dump());
    }

    // Links, and lets the next status check find AI allowed.
    void linkActive(const std::string& token = kToken) {
        ASSERT_EQ(linkWith(token).status, 200);
        std::optional<FraymarkAIAccess> seen;
        link->access([&](FraymarkAIAccess a) { seen = a; });
        settings.answer("/api/ai/status", reply(200, R"({"configured":true})"));
        ASSERT_EQ(seen, FraymarkAIAccess::active);
    }

    // The access if it was answered at once; a later answer goes nowhere.
    std::optional<FraymarkAIAccess> accessNow() {
        auto seen = std::make_shared<std::optional<FraymarkAIAccess>>();
        link->access([seen](FraymarkAIAccess a) { *seen = a; });
        return *seen;
    }
};

}  // namespace tolvane::testing
