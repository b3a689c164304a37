#pragma once
// A phone session host on a temporary folder, with a clock, random source and display hooks
// that the test drives, and helpers that speak to it as a phone and as the GM's window.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "phone/phone_session_host.hpp"
#include "support/fake_scheduler.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace tolvane::testing {

// Stands in for the display host's two reset hooks; guarded, so other threads may call it.
struct FakeDisplay {
    std::mutex m;
    int devices = 2;
    bool resetFails = false;
    int resets = 0;

    PhoneSessionHost::DisplayHooks hooks() {
        return {[this] {
                    std::lock_guard lock(m);
                    return devices;
                },
                [this]() -> std::optional<int> {
                    std::lock_guard lock(m);
                    ++resets;
                    if (resetFails) return std::nullopt;
                    int before = devices;
                    devices = 0;
                    return before;
                }};
    }
};

struct PhoneReply {
    int status = 0;
    Json body;
    std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
};

// An answer that may come later, from the writer of the session file.
class PendingReply {
  public:
    void give(PhoneReply reply) {
        {
            std::lock_guard lock(m_);
            reply_ = std::move(reply);
        }
        given_.notify_all();
    }
    bool answered() {
        std::lock_guard lock(m_);
        return reply_.has_value();
    }
    // The answer; status 0 when none came within the time.
    PhoneReply wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(m_);
        given_.wait_for(lock, limit, [this] { return reply_.has_value(); });
        return reply_.value_or(PhoneReply{});
    }

  private:
    std::mutex m_;
    std::condition_variable given_;
    std::optional<PhoneReply> reply_;
};

class PhoneHostTest : public ::testing::Test {
  public:
    void TearDown() override { host.reset(); }

    std::filesystem::path folder() const { return dir / "Fraymark"; }
    std::filesystem::path file() const { return folder() / "mobile-session.json"; }

    void build() {
        PhoneSessionHost::Options o;
        o.folder = folder();
        o.now = [this] { return now.load(); };
        o.random.deviceId = [this] {
            char id[40];
            std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++tokensIssued);
            return std::string(id);
        };
        o.random.code = [this] {
            char text[8];
            std::snprintf(text, sizeof text, "%06d", nextCode++ % 1000000);
            return std::string(text);
        };
        o.display = display.hooks();
        o.transport = transport;
        if (!dravellOrigin.empty()) o.dravellOrigin = dravellOrigin;
        o.tokenDeadline = tokenDeadline;
        o.relayDeadline = relayDeadline;
        o.schedule = scheduler.schedule();
        if (writer) {
            o.writer = writer;
        } else if (!ownWriter) {
            o.writer = [this](std::function<void()> work) {
                {
                    std::lock_guard lock(writesMutex);
                    if (holdWrites) return writes.push_back(std::move(work));
                }
                work();
            };
        }
        host = PhoneSessionHost::create(std::move(o));
    }

    // Sends a request as the route chain does, to the side of the host that claims it.
    std::shared_ptr<PendingReply> send(const std::string& method, const std::string& path,
                                       const std::string& body = "", bool local = true,
                                       Headers headers = {}) {
        Request r;
        r.method = method;
        r.path = path;
        r.body = body;
        r.local = local;
        r.headers = std::move(headers);
        auto pending = std::make_shared<PendingReply>();
        if (host->handles(path)) {
            host->handle(r, [pending](Answer a) { pending->give({a.status, a.body}); });
        } else {
            auto answer = host->handle(r);
            pending->give(answer ? PhoneReply{answer->status, answer->body} : PhoneReply{});
        }
        return pending;
    }
    PhoneReply call(const std::string& method, const std::string& path,
                    const std::string& body = "", bool local = true, Headers headers = {}) {
        return send(method, path, body, local, std::move(headers))->wait();
    }
    // From now on the writes wait for runWrites, or run at once again.
    void holdBackWrites(bool hold) {
        std::lock_guard lock(writesMutex);
        holdWrites = hold;
    }
    // Runs the writes held back so far (and those they post), in order.
    void runWrites() {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(writesMutex);
                if (writes.empty()) return;
                work = std::move(writes.front());
                writes.pop_front();
            }
            work();
        }
    }
    PhoneReply phone(const std::string& path, const std::string& token,
                     const std::string& body = "", bool local = false) {
        return call("POST", path, body, local, {{"authorization", "Bearer " + token}});
    }
    // The phone shares exactly these characters (named `name`, hit points {1, 2, 0}, revision
    // 1) and stops sharing any other; the sync answer.
    PhoneReply share(const std::string& token, const std::vector<std::string>& ids,
                     const std::string& name = "C") {
        Json characters = Json::array();
        for (const auto& id : ids) {
            characters.push_back({{"id", id},
                                  {"name", name},
                                  {"hp", {{"current", 1}, {"max", 2}, {"temp", 0}}},
                                  {"revision", 1}});
        }
        auto reply = phone("/mobile/sync", token, Json{{"characters", characters}}.dump());
        EXPECT_EQ(reply.status, 200);
        return reply;
    }
    Json card() { return call("GET", "/mobile/host").body; }
    std::string code() { return card()["pairingCode"].get<std::string>(); }
    // Pairs a phone with the current code; its token.
    std::string pair(const std::string& name = "Ana") {
        auto reply =
            call("POST", "/mobile/pair", Json{{"code", code()}, {"name", name}}.dump(), false);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.body.value("token", "");
    }

    Json fileJson() {
        auto read = files::readRegularFile(file(), 1 << 26);
        if (!read.bytes) return nullptr;
        return json::parse(*read.bytes).value_or(nullptr);
    }
    std::string fileText() {
        auto read = files::readRegularFile(file(), 1 << 26);
        return read.bytes.value_or("");
    }
    void writeFile(const std::string& bytes) {
        std::filesystem::create_directories(folder());
        ASSERT_TRUE(files::atomicWrite(file(), bytes));
    }
    std::vector<std::string> logged() { return log.lines(); }

    TempFolder dir;
    std::atomic<std::int64_t> now{1765900000000};  // milliseconds; tests may move it any time
    int tokensIssued = 0;
    int nextCode = 123456;
    FakeDisplay display;
    // The portrait relay's side: none sends through the program's own client.
    HttpTransport transport;
    std::string dravellOrigin;
    std::chrono::milliseconds tokenDeadline{4000};
    std::chrono::milliseconds relayDeadline{5000};
    LogCapture log;
    // The delayed write of check-ins waits here until the test runs it.
    FakeScheduler scheduler;
    // The session file is written at once on the thread that changed it, or, while
    // holdWrites, when the test runs the writes; with ownWriter, on the host's own thread.
    bool ownWriter = false;
    // Set before build: hands the session file's writes to the test instead.
    std::function<void(std::function<void()>)> writer;
    std::mutex writesMutex;
    bool holdWrites = false;                   // guarded by writesMutex
    std::deque<std::function<void()>> writes;  // guarded by writesMutex
    std::shared_ptr<PhoneSessionHost> host;
};

inline std::string digestOf(const std::string& token) {
    return crypto::sha256Hex(token);
}

}  // namespace tolvane::testing
