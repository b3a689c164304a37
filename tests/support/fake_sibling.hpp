#pragma once
// A stand-in for one of the suite's other programs: a small HTTP/1.1 server on 127.0.0.1 that
// records every request it reads and plays the answers a test scripts per method and path.
// It runs on a thread of its own; every member may be called from any thread.
//
//   FakeSibling settings;                                   // an ephemeral port
//   settings.answer("GET", "/api/ai/status", FakeAnswer::json(200, R"({"configured":true})"));
//   settings.answerOnce("POST", "/api/ai/broker", {.status = 503, .hold = true});
//   ... settings.waitForHeld(1); settings.release();
//   settings.requests("POST", "/api/ai/broker")[0].header("authorization")
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::testing {

struct FakeAnswer {
    int status = 200;
    // Written after the status line, before Content-Length or Transfer-Encoding.
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // When not zero, the body is this many bytes of "x" instead of `body`.
    std::size_t fillBytes = 0;
    // Waits this long after reading the request before answering.
    std::chrono::milliseconds delay{0};
    // Waits for release() before answering.
    bool hold = false;
    // Sends the body with chunked transfer coding, in chunks of this many bytes.
    bool chunked = false;
    std::size_t chunkBytes = 1000;
    // Writes the body `dripBytes` at a time with `dripEvery` between writes.
    std::size_t dripBytes = 0;
    std::chrono::milliseconds dripEvery{0};
    // Reads the request, then closes the connection without a byte of answer.
    bool closeUnanswered = false;
    // Written on the same connection `afterDelay` after the answer, before the next request is
    // read: a second answer to the same request, or bytes past its length.
    std::string after{};
    std::chrono::milliseconds afterDelay{20};

    static FakeAnswer json(int status, std::string body);
    // A redirect that a client must not follow.
    static FakeAnswer redirect(std::string location, int status = 302);
};

struct RecordedRequest {
    std::string method;
    std::string target;  // as on the request line, query included
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::string body;
    // The connection it came on: 1 for the first the fake accepted, and so on.
    std::size_t connection = 0;

    // The value of the last line with that name (lower case), or "" when there is none.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

class FakeSibling {
  public:
    using Responder = std::function<FakeAnswer(const RecordedRequest&)>;

    // Listens on 127.0.0.1:port; 0 picks a free port.
    explicit FakeSibling(std::uint16_t port = 0);
    ~FakeSibling();
    FakeSibling(const FakeSibling&) = delete;
    FakeSibling& operator=(const FakeSibling&) = delete;

    bool listening() const;
    std::uint16_t port() const;
    std::string origin() const;  // "http://127.0.0.1:<port>"

    // The standing answer for a method and path (the target without its query). A path with
    // nothing scripted gets 404 {"error":"Not found."}.
    void answer(const std::string& method, const std::string& path, FakeAnswer answer);
    // Answers made per request.
    void respond(const std::string& method, const std::string& path, Responder responder);
    // Answers the next request once, ahead of the standing answer; queued in order.
    void answerOnce(const std::string& method, const std::string& path, FakeAnswer answer);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
    std::size_t count(const std::string& method, const std::string& path) const;
    // Waits until at least `n` such requests were read; false at the timeout.
    bool waitForCount(const std::string& method, const std::string& path, std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Answers waiting for release().
    std::size_t held() const;
    bool waitForHeld(std::size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Sends every answer held now.
    void release();

    // Closes the listener and every connection; the destructor does this too.
    void stop();

    // A loopback port on which nothing listens (bound, then closed).
    static std::uint16_t closedPort();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tolvane::testing
